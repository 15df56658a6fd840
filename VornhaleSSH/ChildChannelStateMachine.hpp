#pragma once

#include <cstdint>
#include <optional>

#include "VornhaleSSH/SSHChannelIdentifier.hpp"
#include "VornhaleSSH/SSHMessage.hpp"

namespace vornhale::ssh {

// How far one SSH channel has come: who asked for it, whether it was confirmed, which side
// sent EOF and which sent close. Checks every channel message sent or received against that
// and refuses one out of order with a "channel" protocol violation, leaving the state as it
// was. A plain value inside its child channel. Transitions the child channel never asks for,
// and channel numbers that do not match, stop the process.
class ChildChannelStateMachine {
public:
    enum class State {
        idle,
        requestedLocally,
        requestedRemotely,
        active,
        halfClosedLocal,
        halfClosedRemote,
        quiescent,
        closedRemotely,  // the peer sent close; `flag` says whether we had sent EOF
        closedLocally,   // we sent close; `flag` says whether the peer's EOF has arrived
        closed,
    };

    explicit ChildChannelStateMachine(std::uint32_t localChannelID) : local_(localChannelID) {}

    void sendChannelOpen(const SSHMessage::ChannelOpenMessage& message);
    void sendChannelOpenConfirmation(const SSHMessage::ChannelOpenConfirmationMessage& message);
    void sendChannelOpenFailure(const SSHMessage::ChannelOpenFailureMessage& message);
    void sendChannelWindowAdjust(const SSHMessage::ChannelWindowAdjustMessage& message);
    void sendChannelData(const SSHMessage::ChannelDataMessage& message);
    void sendChannelExtendedData(const SSHMessage::ChannelExtendedDataMessage& message);
    void sendChannelEOF(const SSHMessage::ChannelEOFMessage& message);
    void sendChannelClose(const SSHMessage::ChannelCloseMessage& message);
    void sendChannelRequest(const SSHMessage::ChannelRequestMessage& message);
    void sendChannelSuccess(const SSHMessage::ChannelSuccessMessage& message);
    void sendChannelFailure(const SSHMessage::ChannelFailureMessage& message);

    void receiveChannelOpen(const SSHMessage::ChannelOpenMessage& message);
    void receiveChannelOpenConfirmation(const SSHMessage::ChannelOpenConfirmationMessage& message);
    void receiveChannelOpenFailure(const SSHMessage::ChannelOpenFailureMessage& message);
    void receiveChannelWindowAdjust(const SSHMessage::ChannelWindowAdjustMessage& message);
    void receiveChannelData(const SSHMessage::ChannelDataMessage& message);
    void receiveChannelExtendedData(const SSHMessage::ChannelExtendedDataMessage& message);
    void receiveChannelEOF(const SSHMessage::ChannelEOFMessage& message);
    void receiveChannelClose(const SSHMessage::ChannelCloseMessage& message);
    void receiveChannelRequest(const SSHMessage::ChannelRequestMessage& message);
    void receiveChannelSuccess(const SSHMessage::ChannelSuccessMessage& message);
    void receiveChannelFailure(const SSHMessage::ChannelFailureMessage& message);

    // The connection went away: closed from anywhere, peer number 0 while none is known.
    void forceClose() { state_ = State::closed; }

    State state() const { return state_; }
    std::uint32_t localChannelIdentifier() const { return local_; }
    std::optional<std::uint32_t> remoteChannelIdentifier() const;
    // Both numbers; the peer's is 0 while none is known.
    SSHChannelIdentifier channelIdentifier() const { return {local_, peer_.value_or(0)}; }
    bool isClosed() const { return state_ == State::closed; }
    // Whether the other side's data may be handed to the user.
    bool mayDeliverReads() const;
    // Whether our output is over: writes fail as writes after the output closed.
    bool isOutputClosed() const;
    // Whether the channel is open (confirmed) or further on.
    bool isActiveOrLater() const { return state_ >= State::active; }

    bool operator==(const ChildChannelStateMachine&) const = default;

private:
    void checkReceived(std::uint32_t recipient) const;
    void checkSent(std::uint32_t recipient) const;

    State state_ = State::idle;
    std::uint32_t local_;
    std::optional<std::uint32_t> peer_;
    bool flag_ = false;
};

} // namespace vornhale::ssh
