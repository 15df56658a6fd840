/*
 * Translates both ways between channel-request messages and the event objects a channel's user
 * handles. userEvent turns a received message into an event held in std::any, and message turns an
 * event back into a message for a given recipient. The constructors and the setter take signed
 * 64-bit sizes and narrow them to 32 bits through one checked helper, so the casts on the way out
 * cannot lose bits. A value with no counterpart gives nullopt in either direction, and the caller
 * decides what that means.
 */
#include "VornhaleSSH/SSHChannelRequestEvent.hpp"

#include <limits>

#include "platform/Check.hpp"

namespace vornhale::ssh {

using Request = SSHMessage::ChannelRequestMessage;
using E = SSHChannelRequestEvent;

namespace {
// Narrows only after the range check, since the bare cast would wrap: 4294967296 would become 0
// and -1 would become 4294967295. Both stop the process here, while 0 and 4294967295 themselves
// pass.
std::uint32_t size32(std::int64_t value) {
    VORNHALE_PRECONDITION(value >= 0 && value <= std::int64_t{std::numeric_limits<std::uint32_t>::max()},
                          "a channel request size outside 0...4294967295");
    return static_cast<std::uint32_t>(value);
}
} // namespace

// Each size passes size32 in the initializer list, so no object with an unchecked size ever
// exists.
E::PseudoTerminalRequest::PseudoTerminalRequest(bool wantReply, std::string term, std::int64_t width,
                                                std::int64_t height, std::int64_t pixelWidth, std::int64_t pixelHeight,
                                                SSHTerminalModes modes)
    : wantReply(wantReply), term(std::move(term)), terminalModes(std::move(modes)), characterWidth_(size32(width)),
      rowHeight_(size32(height)), pixelWidth_(size32(pixelWidth)), pixelHeight_(size32(pixelHeight)) {}

E::WindowChangeRequest::WindowChangeRequest(std::int64_t width, std::int64_t height, std::int64_t pixelWidth,
                                            std::int64_t pixelHeight)
    : characterWidth_(size32(width)), rowHeight_(size32(height)), pixelWidth_(size32(pixelWidth)),
      pixelHeight_(size32(pixelHeight)) {}

// The constructor calls this too, which gives the exit status one place where its range is
// checked.
void E::ExitStatus::setExitStatus(std::int64_t value) { exitStatus_ = size32(value); }

// Picks the event by the alternative held in message.type. The message is const, so its strings
// and modes are copied and it stays usable afterwards.
std::optional<std::any> E::userEvent(const Request& message) {
    const bool want = message.wantReply;
    return std::visit(
        [&](const auto& type) -> std::optional<std::any> {
            using T = std::decay_t<decltype(type)>;
            // if constexpr keeps only the branch for the alternative at hand; the others would not
            // compile against its fields.
            if constexpr (std::is_same_v<T, Request::Env>)
                return E::EnvironmentRequest(want, type.name, type.value);
            else if constexpr (std::is_same_v<T, Request::Exec>)
                return E::ExecRequest(type.command, want);
            else if constexpr (std::is_same_v<T, Request::ExitStatus>)
                return E::ExitStatus(type.exitStatus);
            else if constexpr (std::is_same_v<T, Request::ExitSignal>)
                return E::ExitSignal(type.signalName, type.errorMessage, type.language, type.coreDumped);
            else if constexpr (std::is_same_v<T, Request::PtyReq>)
                return E::PseudoTerminalRequest(want, type.termVariable, type.characterWidth, type.rowHeight,
                                                type.pixelWidth, type.pixelHeight, type.terminalModes);
            else if constexpr (std::is_same_v<T, Request::Subsystem>)
                return E::SubsystemRequest(type.name, want);
            else if constexpr (std::is_same_v<T, Request::WindowChange>)
                return E::WindowChangeRequest(type.characterWidth, type.rowHeight, type.pixelWidth, type.pixelHeight);
            else if constexpr (std::is_same_v<T, Request::XonXoff>)
                return E::LocalFlowControlRequest(type.clientCanDo);
            else if constexpr (std::is_same_v<T, Request::Signal>)
                return E::SignalRequest(type.name);
            else if constexpr (std::is_same_v<T, Request::Shell>)
                return E::ShellRequest(want);
            else
                return std::nullopt;
        },
        message.type);
}

// Tries the event types one after another. any_cast on a pointer returns null unless the held type
// matches exactly, so a type derived from an event is not recognised.
std::optional<Request> E::message(const std::any& event, std::uint32_t recipient) {
    auto make = [&](Request::RequestType type, bool wantReply) {
        return Request{recipient, std::move(type), wantReply};
    };
    // Lossless here, because the getters return 64-bit values read from 32-bit fields.
    auto u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
    if (auto* e = std::any_cast<E::EnvironmentRequest>(&event)) return make(Request::Env{e->name, e->value}, e->wantReply);
    if (auto* e = std::any_cast<E::ExecRequest>(&event)) return make(Request::Exec{e->command}, e->wantReply);
    if (auto* e = std::any_cast<E::ExitStatus>(&event)) return make(Request::ExitStatus{u32(e->exitStatus())}, false);
    // The core-dump flag comes second in the message but last in the event's constructor, so the
    // arguments do not line up one for one.
    if (auto* e = std::any_cast<E::ExitSignal>(&event))
        return make(Request::ExitSignal{e->signalName, e->dumpedCore, e->errorMessage, e->language}, false);
    if (auto* e = std::any_cast<E::PseudoTerminalRequest>(&event))
        return make(Request::PtyReq{e->term, u32(e->terminalCharacterWidth()), u32(e->terminalRowHeight()),
                                    u32(e->terminalPixelWidth()), u32(e->terminalPixelHeight()), e->terminalModes},
                    e->wantReply);
    if (auto* e = std::any_cast<E::SubsystemRequest>(&event)) return make(Request::Subsystem{e->subsystem}, e->wantReply);
    if (auto* e = std::any_cast<E::WindowChangeRequest>(&event))
        return make(Request::WindowChange{u32(e->terminalCharacterWidth()), u32(e->terminalRowHeight()),
                                          u32(e->terminalPixelWidth()), u32(e->terminalPixelHeight())},
                    false);
    if (auto* e = std::any_cast<E::LocalFlowControlRequest>(&event)) return make(Request::XonXoff{e->clientCanDo}, false);
    if (auto* e = std::any_cast<E::SignalRequest>(&event)) return make(Request::Signal{e->signal}, false);
    if (auto* e = std::any_cast<E::ShellRequest>(&event)) return make(Request::Shell{}, e->wantReply);
    return std::nullopt;
}

} // namespace vornhale::ssh
