#pragma once

#include <any>
#include <optional>
#include <variant>

#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHMultiMessage.hpp"
#include "VornhaleSSH/net/Future.hpp"

namespace vornhale::ssh {

// What one inbound message asks of the connection's handler, in the order of its cases:
// send now, send once a decision is made, hand to the channels, settle one of our global
// requests, answer the peer's, raise a pipeline event, close, or nothing.
struct StateMachineInboundProcessResult {
    struct EmitMessage {
        SSHMultiMessage messages;
    };
    struct PossibleFutureMessage {
        net::Future<std::optional<SSHMultiMessage>> future;
    };
    struct ForwardToMultiplexer {
        SSHMessage message;
    };
    // The answer to the oldest of our global requests still waiting.
    struct GlobalRequestResponse {
        struct Success {
            SSHMessage::RequestSuccessMessage message;
        };
        struct Failure {};
        std::variant<Success, Failure> value;
    };
    struct GlobalRequest {
        SSHMessage::GlobalRequestMessage message;
    };
    // An SSHUserAuthBannerEvent or a UserAuthSuccessEvent, passed up the pipeline unchanged.
    struct Event {
        std::any value;
    };
    struct Disconnect {};
    struct NoMessage {};

    using Value = std::variant<EmitMessage, PossibleFutureMessage, ForwardToMultiplexer, GlobalRequestResponse,
                               GlobalRequest, Event, Disconnect, NoMessage>;
    Value value;
};

} // namespace vornhale::ssh
