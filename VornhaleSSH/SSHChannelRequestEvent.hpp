/*
 * Declares the value types that stand for channel requests and their answers in a channel's
 * pipeline. Each kind of request has its own small struct, so std::any can carry it and the
 * receiver can tell it by its type. Sizes and the exit status go in and out as signed 64-bit
 * numbers but sit in private 32-bit fields that are set only through checking code. Two static
 * functions link the request structs to the wire message; the two answer events stand outside and
 * are not handled by them.
 */
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>

#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHTerminalModes.hpp"

namespace vornhale::ssh {

// Channel requests (RFC 4254 section 6) as the user events a child channel takes from its
// user and fires for the peer's. Sizes and the exit status are stored as 32 bits; a value
// outside 0...4294967295 stops the process. Kinds without a reply of their own never want one.
struct SSHChannelRequestEvent {
    // Never instantiated: it serves as the scope for the event types and the two conversions.
    SSHChannelRequestEvent() = delete;

    struct PseudoTerminalRequest {
        PseudoTerminalRequest(bool wantReply, std::string term, std::int64_t terminalCharacterWidth,
                              std::int64_t terminalRowHeight, std::int64_t terminalPixelWidth,
                              std::int64_t terminalPixelHeight, SSHTerminalModes terminalModes);
        bool wantReply;
        std::string term;
        SSHTerminalModes terminalModes;
        std::int64_t terminalCharacterWidth() const { return characterWidth_; }
        std::int64_t terminalRowHeight() const { return rowHeight_; }
        std::int64_t terminalPixelWidth() const { return pixelWidth_; }
        std::int64_t terminalPixelHeight() const { return pixelHeight_; }
        bool operator==(const PseudoTerminalRequest&) const = default;

    private:
        // Private and without setters, so the constructor's range check holds for as long as the
        // object lives. The getters widen to signed 64 bits, so a caller who subtracts 100 from a
        // width of 80 gets -20 and no unsigned wrap-around.
        std::uint32_t characterWidth_, rowHeight_, pixelWidth_, pixelHeight_;
    };
    struct EnvironmentRequest {
        EnvironmentRequest(bool wantReply, std::string name, std::string value)
            : name(std::move(name)), value(std::move(value)), wantReply(wantReply) {}
        std::string name;
        std::string value;
        bool wantReply;
        // Compares wantReply as well, so the same variable sent with and without a reply counts as
        // two different events.
        bool operator==(const EnvironmentRequest&) const = default;
    };
    struct ShellRequest {
        // explicit, so a bare bool does not turn into a request.
        explicit ShellRequest(bool wantReply) : wantReply(wantReply) {}
        bool wantReply;
        bool operator==(const ShellRequest&) const = default;
    };
    struct ExecRequest {
        // Takes the command first and the flag last, the other way round from EnvironmentRequest.
        ExecRequest(std::string command, bool wantReply) : command(std::move(command)), wantReply(wantReply) {}
        std::string command;
        bool wantReply;
        bool operator==(const ExecRequest&) const = default;
    };
    struct ExitStatus {
        // Goes through the setter, so construction and later changes meet the same range check;
        // the field's default of 0 is overwritten at once.
        explicit ExitStatus(std::int64_t exitStatus) { setExitStatus(exitStatus); }
        std::int64_t exitStatus() const { return exitStatus_; }
        void setExitStatus(std::int64_t value);
        // A function and not a field, so the answer cannot be changed;
        // SSHChannelRequestEvent::message also passes false for this kind.
        bool wantReply() const { return false; }
        bool operator==(const ExitStatus&) const = default;

    private:
        std::uint32_t exitStatus_ = 0;
    };
    struct ExitSignal {
        // Three strings in a row, so the compiler will not notice a swap: the order is name,
        // message, language.
        ExitSignal(std::string signalName, std::string errorMessage, std::string language, bool dumpedCore)
            : signalName(std::move(signalName)), errorMessage(std::move(errorMessage)), language(std::move(language)),
              dumpedCore(dumpedCore) {}
        std::string signalName;
        std::string errorMessage;
        std::string language;
        bool dumpedCore;
        bool wantReply() const { return false; }
        bool operator==(const ExitSignal&) const = default;
    };
    struct SubsystemRequest {
        SubsystemRequest(std::string subsystem, bool wantReply) : wantReply(wantReply), subsystem(std::move(subsystem)) {}
        bool wantReply;
        std::string subsystem;
        bool operator==(const SubsystemRequest&) const = default;
    };
    struct WindowChangeRequest {
        WindowChangeRequest(std::int64_t terminalCharacterWidth, std::int64_t terminalRowHeight,
                            std::int64_t terminalPixelWidth, std::int64_t terminalPixelHeight);
        std::int64_t terminalCharacterWidth() const { return characterWidth_; }
        std::int64_t terminalRowHeight() const { return rowHeight_; }
        std::int64_t terminalPixelWidth() const { return pixelWidth_; }
        std::int64_t terminalPixelHeight() const { return pixelHeight_; }
        bool wantReply() const { return false; }
        bool operator==(const WindowChangeRequest&) const = default;

    private:
        std::uint32_t characterWidth_, rowHeight_, pixelWidth_, pixelHeight_;
    };
    struct LocalFlowControlRequest {
        explicit LocalFlowControlRequest(bool clientCanDo) : clientCanDo(clientCanDo) {}
        bool clientCanDo;
        bool wantReply() const { return false; }
        bool operator==(const LocalFlowControlRequest&) const = default;
    };
    struct SignalRequest {
        explicit SignalRequest(std::string signal) : signal(std::move(signal)) {}
        std::string signal;
        bool wantReply() const { return false; }
        bool operator==(const SignalRequest&) const = default;
    };

    // The event for a request the peer sent, or nothing for a type without one.
    static std::optional<std::any> userEvent(const SSHMessage::ChannelRequestMessage& message);
    // The request for one of the ten events, addressed to `recipient`; nothing for any other value.
    static std::optional<SSHMessage::ChannelRequestMessage> message(const std::any& event, std::uint32_t recipient);
};

// The peer's answers to a channel request that wanted a reply, and ours to the peer's.
struct ChannelSuccessEvent {
    bool operator==(const ChannelSuccessEvent&) const = default;
};
// Empty, like ChannelSuccessEvent: nothing in it names the request it answers, so a user with
// several requests outstanding has to keep track of their order.
struct ChannelFailureEvent {
    bool operator==(const ChannelFailureEvent&) const = default;
};

} // namespace vornhale::ssh
