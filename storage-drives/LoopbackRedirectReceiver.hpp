#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

namespace vornhale::drives {

// The redirect address of one browser sign-in: a tiny HTTP/1.1 server on the loopback
// interface that takes the browser's GET carrying this sign-in's state, answers it with a
// short page and hands the query fields (or the refusal) to the waiting sign-in.
// One io_context on a thread of its own serves every listener and connection.
class LoopbackRedirectReceiver {
public:
    using Fields = std::map<std::string, std::string>;

    explicit LoopbackRedirectReceiver(std::string expectedState);
    ~LoopbackRedirectReceiver();
    LoopbackRedirectReceiver(const LoopbackRedirectReceiver&) = delete;
    LoopbackRedirectReceiver& operator=(const LoopbackRedirectReceiver&) = delete;

    // Listens on 127.0.0.1 at a free port and, with `includingIPv6`, on [::1] at the same
    // port when that can be had; answers the port. Throws DriveSignInError::listenerFailed.
    std::uint16_t start(bool includingIPv6);
    // Blocks until a redirect decides the sign-in (also one that came before the call), the
    // timeout from now passes (timedOut) or `stop` is asked (OperationCancelled). Answers the
    // redirect's query fields, which hold "state" and a non-empty "code".
    Fields redirect(std::chrono::duration<double> timeout, std::stop_token stop = {});
    // Closes every listener and connection; the outcome stays.
    void stop();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace vornhale::drives
