#pragma once

// The server side of a session channel for tests and the test server: exec "cat" echoes what
// arrives and ends with status 0 after the client's end of file; exec "exit N" ends at once
// with status N; every other request is refused.
#include <any>
#include <charconv>
#include <string>

#include "VornhaleSSH/SSHChannelData.hpp"
#include "VornhaleSSH/net/Channel.hpp"

namespace vornhale::testing {

class SSHExecResponder : public net::ChannelHandler {
public:
    void handlerAdded(net::ChannelHandlerContext& context) override {
        context.channel().setOption(net::ChannelOptions::allowRemoteHalfClosure, true);
    }

    void userInboundEventTriggered(net::ChannelHandlerContext& context, std::any event) override {
        using ssh::SSHChannelRequestEvent;
        if (auto* e = std::any_cast<net::ChannelEvent>(&event)) {
            if (*e == net::ChannelEvent::inputClosed && echoing_) finish(context, 0, true);
            return;
        }
        auto* exec = std::any_cast<SSHChannelRequestEvent::ExecRequest>(&event);
        if (!exec || started_) return refuse(context, event);
        int status = 0;
        const std::string& command = exec->command;
        if (command == "cat") {
            started_ = echoing_ = true;
            if (exec->wantReply) context.triggerUserOutboundEvent(ssh::ChannelSuccessEvent{});
        } else if (command.rfind("exit ", 0) == 0 &&
                   std::from_chars(command.data() + 5, command.data() + command.size(), status).ec == std::errc() &&
                   status >= 0) {
            started_ = true;
            if (exec->wantReply) context.triggerUserOutboundEvent(ssh::ChannelSuccessEvent{});
            finish(context, status, false);
        } else {
            refuse(context, event);
        }
    }

    void channelRead(net::ChannelHandlerContext& context, std::any data) override {
        if (!echoing_) return;
        auto& value = std::any_cast<ssh::SSHChannelData&>(data);
        context.write(ssh::SSHChannelData{ssh::SSHChannelData::DataType::channel, value.data});
    }
    void channelReadComplete(net::ChannelHandlerContext& context) override { context.flush(); }

private:
    static bool wantsReply(const std::any& event) {
        using E = ssh::SSHChannelRequestEvent;
        if (auto* e = std::any_cast<E::ExecRequest>(&event)) return e->wantReply;
        if (auto* e = std::any_cast<E::SubsystemRequest>(&event)) return e->wantReply;
        if (auto* e = std::any_cast<E::ShellRequest>(&event)) return e->wantReply;
        if (auto* e = std::any_cast<E::PseudoTerminalRequest>(&event)) return e->wantReply;
        if (auto* e = std::any_cast<E::EnvironmentRequest>(&event)) return e->wantReply;
        return false;
    }
    static void refuse(net::ChannelHandlerContext& context, const std::any& event) {
        if (wantsReply(event)) context.triggerUserOutboundEvent(ssh::ChannelFailureEvent{});
    }
    // The exit status and the full close wait for the end of file, which leaves only after
    // every echoed byte: a full close fails the writes still waiting for the client's window,
    // so a client reading slowly would otherwise lose the tail of its echo.
    void finish(net::ChannelHandlerContext& context, int status, bool endOutput) {
        echoing_ = false;
        context.flush();
        auto end = [status](net::Channel& channel) {
            channel.triggerUserOutboundEvent(ssh::SSHChannelRequestEvent::ExitStatus(status));
            channel.close(net::CloseMode::all);
        };
        if (!endOutput) return end(context.channel());
        auto endOfFile = context.eventLoop().makePromise<void>();
        endOfFile.futureResult().whenComplete(
            [channel = context.channel().weak_from_this(), end](const net::Result<void>& sent) {
                // Not sent: the channel closed on its own, and there is nothing left to end.
                if (auto open = channel.lock(); open && sent.ok()) end(*open);
            });
        context.close(net::CloseMode::output, endOfFile);
    }

    bool started_ = false;
    bool echoing_ = false;
};

} // namespace vornhale::testing
