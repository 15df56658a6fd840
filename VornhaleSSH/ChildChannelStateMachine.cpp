/*
 * Tracks one channel from open to close and rejects messages that do not fit its current state.
 * The send and receive methods check each message, and those for opens, confirmations, open
 * failures, EOFs and closes also move state_ or flag_. Closing takes one close from each side, in
 * either order, and the channel waits in closedLocally or closedRemotely between the two. In those
 * waiting states flag_ tells whether the side that has yet to close had already sent its EOF.
 * Messages out of sequence throw a channel protocol violation through refuse, while notAsked and
 * the recipient checks fail a precondition.
 */
#include "VornhaleSSH/ChildChannelStateMachine.hpp"

#include "VornhaleSSH/SSHError.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

using S = ChildChannelStateMachine::State;

namespace {
// Never returns, so the switch cases that end in it need no break.
[[noreturn]] void refuse(const char* text) { throw SSHError::protocolViolation("channel", text); }
[[noreturn]] void notAsked() { VORNHALE_PRECONDITION(false, "a channel transition the child channel never asks for"); }

// The states from `active` up to (not including) the closes: the channel is open.
bool isOpen(S s) { return s >= S::active && s <= S::quiescent; }
} // namespace

// Empty while the peer's number cannot be known: idle has no peer, and a local request still waits
// for its confirmation. An open the peer refused ends in closed with peer_ never set, and then the
// result is 0.
std::optional<std::uint32_t> ChildChannelStateMachine::remoteChannelIdentifier() const {
    if (state_ == S::idle || state_ == S::requestedLocally) return std::nullopt;
    return peer_.value_or(0);
}

// Compares enumerator positions, so reordering State changes the answer. The range runs past the
// open states to closedLocally, where checkReceivedData still accepts data until the peer's EOF or
// close.
bool ChildChannelStateMachine::mayDeliverReads() const {
    return state_ >= S::active && state_ <= S::closedLocally;
}

bool ChildChannelStateMachine::isOutputClosed() const {
    switch (state_) {
    case S::halfClosedLocal:
    case S::quiescent:
    case S::closedLocally:
        return true;
    case S::closedRemotely:
        // After the peer's close flag_ holds whether our own EOF had gone out before it.
        return flag_;
    default:
        return false;
    }
}

// Messages from the peer carry our channel number, so a mismatch here is a routing mistake on this
// side.
void ChildChannelStateMachine::checkReceived(std::uint32_t recipient) const {
    VORNHALE_PRECONDITION(recipient == local_, "a channel message routed to the wrong channel");
}

// Also fails while peer_ is empty, that is, before the peer's open or confirmation has supplied
// its number.
void ChildChannelStateMachine::checkSent(std::uint32_t recipient) const {
    VORNHALE_PRECONDITION(peer_ && recipient == *peer_, "a channel message addressed to the wrong peer channel");
}

// Sent messages.

void ChildChannelStateMachine::sendChannelOpen(const SSHMessage::ChannelOpenMessage& message) {
    if (state_ != S::idle) notAsked();
    VORNHALE_PRECONDITION(message.senderChannel == local_, "a channel open naming another channel");
    state_ = S::requestedLocally;
}

// Fits only an open the peer began. receiveChannelOpen has already stored the number checked here,
// so the channel becomes active at once.
void ChildChannelStateMachine::sendChannelOpenConfirmation(const SSHMessage::ChannelOpenConfirmationMessage& message) {
    if (state_ != S::requestedRemotely) notAsked();
    checkSent(message.recipientChannel);
    VORNHALE_PRECONDITION(message.senderChannel == local_, "a confirmation naming another channel");
    state_ = S::active;
}

// A refused open goes straight to closed, with no exchange of close messages.
void ChildChannelStateMachine::sendChannelOpenFailure(const SSHMessage::ChannelOpenFailureMessage& message) {
    if (state_ != S::requestedRemotely) notAsked();
    checkSent(message.recipientChannel);
    state_ = S::closed;
}

// Leaves the state alone. Unlike data, an adjust is still allowed after our EOF, which ends only
// our own sending.
void ChildChannelStateMachine::sendChannelWindowAdjust(const SSHMessage::ChannelWindowAdjustMessage& message) {
    if (!isOpen(state_)) notAsked();
    checkSent(message.recipientChannel);
}

namespace {
// Data depends on our own direction being open, so the peer's EOF does not stop it but ours does.
// The default case means the channel is not open yet, which counts as a caller's mistake and not
// as a protocol violation.
void checkSentData(S state, const char* closedText) {
    switch (state) {
    case S::active:
    case S::halfClosedRemote:
        return;
    case S::halfClosedLocal:
    case S::quiescent:
        refuse("Sent message after EOF.");
    case S::closedRemotely:
    case S::closedLocally:
    case S::closed:
        refuse(closedText);
    default:
        notAsked();
    }
}

// Requests and their replies: open states pass, before the open and after a close refuse.
void checkSentControl(S state, const char* earlyText, const char* closedText) {
    if (state == S::idle) notAsked();
    if (state == S::requestedLocally || state == S::requestedRemotely) refuse(earlyText);
    if (!isOpen(state)) refuse(closedText);
}
} // namespace

void ChildChannelStateMachine::sendChannelData(const SSHMessage::ChannelDataMessage& message) {
    checkSentData(state_, "Sent data on closed channel.");
    checkSent(message.recipientChannel);
}

void ChildChannelStateMachine::sendChannelExtendedData(const SSHMessage::ChannelExtendedDataMessage& message) {
    checkSentData(state_, "Sent extended data on closed channel.");
    checkSent(message.recipientChannel);
}

// EOF ends one direction. From active it gives halfClosedLocal; if the peer's EOF came first,
// halfClosedRemote becomes quiescent, with both directions finished but neither side closed. A
// second EOF, or one after a close, is refused.
void ChildChannelStateMachine::sendChannelEOF(const SSHMessage::ChannelEOFMessage& message) {
    if (state_ == S::idle) notAsked();
    if (state_ == S::active)
        state_ = S::halfClosedLocal;
    else if (state_ == S::halfClosedRemote)
        state_ = S::quiescent;
    else
        refuse("Sent EOF out of sequence.");
    checkSent(message.recipientChannel);
}

void ChildChannelStateMachine::sendChannelClose(const SSHMessage::ChannelCloseMessage& message) {
    switch (state_) {
    case S::idle:
        notAsked();
    case S::requestedLocally:
    case S::requestedRemotely:
        refuse("Sent close before channel was open.");
    case S::closedLocally:
    case S::closed:
        refuse("Sent close on closed channel.");
    default:
        break;
    }
    checkSent(message.recipientChannel);
    // The peer closed first, so our close completes the exchange.
    if (state_ == S::closedRemotely) {
        state_ = S::closed;
    } else {
        // flag_ has to be computed before state_ is overwritten, as it records whether the peer's
        // EOF had arrived. From active it becomes false and the peer's data is still accepted in
        // closedLocally; from quiescent it becomes true and further data is refused.
        flag_ = state_ == S::halfClosedRemote || state_ == S::quiescent;
        state_ = S::closedLocally;
    }
}

// Requests and replies stay possible after our EOF, which ends only the data, and stop once either
// side has closed.
void ChildChannelStateMachine::sendChannelRequest(const SSHMessage::ChannelRequestMessage& message) {
    checkSentControl(state_, "Sent channel request before channel was open.", "Sent channel request on closed channel.");
    checkSent(message.recipientChannel);
}

void ChildChannelStateMachine::sendChannelSuccess(const SSHMessage::ChannelSuccessMessage& message) {
    checkSentControl(state_, "Sent channel success before channel was open.", "Sent channel success on closed channel.");
    checkSent(message.recipientChannel);
}

void ChildChannelStateMachine::sendChannelFailure(const SSHMessage::ChannelFailureMessage& message) {
    checkSentControl(state_, "Sent channel failure before channel was open.", "Sent channel failure on closed channel.");
    checkSent(message.recipientChannel);
}

// Received messages.

void ChildChannelStateMachine::receiveChannelOpen(const SSHMessage::ChannelOpenMessage& message) {
    if (state_ != S::idle) notAsked();
    // Kept because checkSent compares the recipient of our later messages with it.
    peer_ = message.senderChannel;
    state_ = S::requestedRemotely;
}

void ChildChannelStateMachine::receiveChannelOpenConfirmation(const SSHMessage::ChannelOpenConfirmationMessage& message) {
    checkReceived(message.recipientChannel);
    if (state_ == S::idle) refuse("Open confirmation sent on idle channel");
    if (state_ == S::requestedRemotely) refuse("Open confirmation sent on remotely-initiated channel");
    // Whatever state remains after the checks above, such as active or closed, means the open was
    // already settled.
    if (state_ != S::requestedLocally) refuse("Duplicate open confirmation received.");
    // Our open went out without knowing the peer's number; from here on remoteChannelIdentifier
    // can report it.
    peer_ = message.senderChannel;
    state_ = S::active;
}

void ChildChannelStateMachine::receiveChannelOpenFailure(const SSHMessage::ChannelOpenFailureMessage& message) {
    checkReceived(message.recipientChannel);
    if (state_ == S::idle) refuse("Open failure sent on idle channel");
    if (state_ == S::requestedRemotely) refuse("Open failure sent on remotely-initiated channel");
    if (state_ != S::requestedLocally) refuse("Duplicate open failure received.");
    state_ = S::closed;
}

namespace {
// Window adjusts, requests and replies: accepted while open and after our own close.
void checkReceivedControl(S state, const char* idleText, const char* earlyText, const char* closedText) {
    if (state == S::idle) refuse(idleText);
    if (state == S::requestedLocally || state == S::requestedRemotely) refuse(earlyText);
    // closedLocally passes, because the peer may have sent the message before our close reached
    // it.
    if (state == S::closedRemotely || state == S::closed) refuse(closedText);
}
} // namespace

void ChildChannelStateMachine::receiveChannelWindowAdjust(const SSHMessage::ChannelWindowAdjustMessage& message) {
    checkReceived(message.recipientChannel);
    checkReceivedControl(state_, "Received channel window adjust on idle",
                         "Received channel window adjust before channel was open.",
                         "Received window adjust on closed channel.");
}

namespace {
// receivedPeerEOF matters only in closedLocally; in the open states the state itself tells whether
// the peer's EOF came.
void checkReceivedData(S state, bool receivedPeerEOF, const char* idleText, const char* earlyText, const char* closedText) {
    switch (state) {
    case S::idle:
        refuse(idleText);
    case S::requestedLocally:
    case S::requestedRemotely:
        refuse(earlyText);
    case S::active:
    case S::halfClosedLocal:
        return;
    case S::halfClosedRemote:
    case S::quiescent:
        refuse("Received message after EOF.");
    case S::closedLocally:
        // Data may still be on its way when our close goes out, so it is refused only if the peer
        // had already ended its stream.
        if (receivedPeerEOF) refuse("Received message after EOF.");
        return;
    case S::closedRemotely:
    case S::closed:
        refuse(closedText);
    }
}
} // namespace

void ChildChannelStateMachine::receiveChannelData(const SSHMessage::ChannelDataMessage& message) {
    checkReceived(message.recipientChannel);
    checkReceivedData(state_, flag_, "Received channel data on idle", "Received channel data before channel was open.",
                      "Received data on closed channel.");
}

void ChildChannelStateMachine::receiveChannelExtendedData(const SSHMessage::ChannelExtendedDataMessage& message) {
    checkReceived(message.recipientChannel);
    checkReceivedData(state_, flag_, "Received channel extended data on idle",
                      "Received channel extended data before channel was open.",
                      "Received extended data on closed channel.");
}

void ChildChannelStateMachine::receiveChannelEOF(const SSHMessage::ChannelEOFMessage& message) {
    checkReceived(message.recipientChannel);
    switch (state_) {
    case S::idle:
        refuse("Received EOF on idle");
    case S::active:
        state_ = S::halfClosedRemote;
        return;
    case S::halfClosedLocal:
        state_ = S::quiescent;
        return;
    case S::closedLocally:
        // The state must stay closedLocally until the peer's close, so its EOF is kept in flag_.
        // For example, our close from active leaves flag_ false and the peer's EOF sets it; a
        // second EOF then breaks out to the refusal below, and the peer's close leads to closed.
        if (flag_) break;
        flag_ = true;
        return;
    default:
        break;
    }
    refuse("Received EOF out of sequence.");
}

void ChildChannelStateMachine::receiveChannelClose(const SSHMessage::ChannelCloseMessage& message) {
    checkReceived(message.recipientChannel);
    switch (state_) {
    case S::idle:
        refuse("Received close on idle");
    case S::requestedLocally:
    case S::requestedRemotely:
        refuse("Received close before channel was open.");
    case S::closedRemotely:
    case S::closed:
        refuse("Received close on closed channel.");
    case S::closedLocally:
        state_ = S::closed;
        return;
    default:
        // The mirror of sendChannelClose: flag_ now takes whether our own EOF was sent. A close
        // received in active leaves it false, one received in halfClosedLocal makes it true. No
        // EOF is required before a close.
        flag_ = state_ == S::halfClosedLocal || state_ == S::quiescent;
        state_ = S::closedRemotely;
    }
}

// Accepted after the peer's EOF, which ends only its data, but refused once the peer has closed.
void ChildChannelStateMachine::receiveChannelRequest(const SSHMessage::ChannelRequestMessage& message) {
    checkReceived(message.recipientChannel);
    checkReceivedControl(state_, "Received channel request on idle", "Received channel request before channel was open.",
                         "Received channel request on closed channel.");
}

void ChildChannelStateMachine::receiveChannelSuccess(const SSHMessage::ChannelSuccessMessage& message) {
    checkReceived(message.recipientChannel);
    checkReceivedControl(state_, "Received channel success on idle", "Received channel success before channel was open.",
                         "Received channel success on closed channel.");
}

// Like the success reply, this checks only the channel's state; matching a reply to an outstanding
// request is not done here.
void ChildChannelStateMachine::receiveChannelFailure(const SSHMessage::ChannelFailureMessage& message) {
    checkReceived(message.recipientChannel);
    checkReceivedControl(state_, "Received channel failure on idle", "Received channel failure before channel was open.",
                         "Received channel failure on closed channel.");
}

} // namespace vornhale::ssh
