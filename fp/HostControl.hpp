#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.hpp"
#include "platform/Xpc.hpp"

namespace vornhale::fp {

// The client side of a domain's host: calls on its control socket
// (`Domains/<id>/control.sock`), and starting the host program when none answers.
//
// A call is {"call": "present" | "service" | "import" | "remove" | "enable", ...}; the host
// answers with an object or with an fp::Error (Error::toJson).
class HostControl {
public:
    HostControl() = delete;

    static constexpr std::chrono::seconds startLimit{30};
    // How long a call waits for its answer before the host counts as gone.
    static constexpr std::chrono::seconds answerLimit{startLimit + std::chrono::seconds(5)};
    // A removal's answer comes once the host has stopped its extension and kept the
    // downloaded items, which on a busy machine takes longer than any other call.
    static constexpr std::chrono::seconds removalLimit{600};

    // The host's answer, or none when no host answers within `limit`. Throws fp::Error for an
    // error answer.
    static std::optional<XpcMessage> tryCall(std::string_view identifier, const XpcMessage& call,
                                             std::chrono::milliseconds limit = answerLimit);
    // The answer of the running host, started first when none answers.
    static XpcMessage call(std::string_view identifier, const XpcMessage& call);
    // Starts the host unless one answers, waiting up to 30 s until it does; throws fp::Error
    // with the reason the program gave.
    static void start(std::string_view identifier);
    // Whether a process holds the domain's host lock.
    static bool isRunning(std::string_view identifier);

    // A descriptor of the host lock, taken before a call that ends the host, and the wait
    // for its end through it (true once the host let go within the limit).
    static files::Fd openLock(std::string_view identifier);
    static bool awaitEnd(const files::Fd& lock, std::chrono::milliseconds limit);

    struct Outcome {
        int status = -1;    // the exit status; -1 when it did not end in time or died by a signal
        std::string output; // standard output and error
    };
    // Runs the host program (with the test's extra arguments) and waits up to `limit`; one
    // that takes longer is killed.
    static Outcome runHostProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds limit);
};

} // namespace vornhale::fp
