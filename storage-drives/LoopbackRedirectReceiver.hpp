#pragma once

#include <chrono>
#include <cstddef>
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
// Any program on the machine can connect, so connections are bounded and short-lived: each
// has `headDeadline` to send its request head, and of those still sending, at most
// `heldConnections` are kept. When that many are held, the oldest makes way for a newcomer
// once it has had `admissionGrace`; while even the oldest is younger, the newcomer is closed
// instead, so that a flood of connections that never speak cannot close the browser's before
// its head has come.
class LoopbackRedirectReceiver {
public:
    using Fields = std::map<std::string, std::string>;

    static constexpr std::chrono::milliseconds defaultHeadDeadline{10'000};
    // Far more than the browser's one or two: a flood of up to this many connections within
    // one grace still leaves the browser's a place.
    static constexpr std::size_t heldConnections = 128;
    // Time enough for a browser to send its head after it has connected.
    static constexpr std::chrono::milliseconds defaultAdmissionGrace{1'000};

    explicit LoopbackRedirectReceiver(std::string expectedState,
                                      std::chrono::milliseconds headDeadline = defaultHeadDeadline,
                                      std::chrono::milliseconds admissionGrace = defaultAdmissionGrace);
    ~LoopbackRedirectReceiver();
    LoopbackRedirectReceiver(const LoopbackRedirectReceiver&) = delete;
    LoopbackRedirectReceiver& operator=(const LoopbackRedirectReceiver&) = delete;

    // Listens on 127.0.0.1 at a free port and, with `includingIPv6`, on [::1] at the same
    // port, trying other ports while another program holds [::1] at the one offered; answers
    // the port. Only where the machine has no IPv6 loopback does it serve 127.0.0.1 alone.
    // Throws DriveSignInError::listenerFailed.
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
