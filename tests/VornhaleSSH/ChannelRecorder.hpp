/*
 * Records channel events as short strings so that a test can compare a whole sequence at once, and
 * turns errors and finished futures into text of the same kind. The handler notes an event first
 * and then fires it onward, so handlers after it in the pipeline still see the traffic. Errors
 * reach the event list through the same describing function that serves futures, so both can be
 * compared with the same expected text.
 */
#pragma once

// A handler that writes down, in order, what reaches it on a channel, and a way to read how
// a future ended without waiting (everything here runs on an embedded loop).
#include <any>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "VornhaleSSH/SSHChannelData.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/net/Channel.hpp"

namespace vornhale::ssh::testing {

// "SSHError.<kind>: ...", a channel error's kind as "channel:<n>", or "ok", or "pending".
inline std::string describeError(std::exception_ptr error) {
    // Rethrowing is the way to get from an exception_ptr to the typed exception. The pointer must
    // not be null, and the std::exception handler stays last because the first handler that
    // matches is the one taken.
    try {
        std::rethrow_exception(error);
    } catch (const SSHError& e) {
        return e.description();
    } catch (const net::ChannelError& e) {
        return "channel:" + std::to_string(static_cast<int>(e.kind()));
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
}
// Gives the text that describeError produces for a channel error of this kind, so expectations
// need not spell out the number.
inline std::string channelErrorText(net::ChannelError::Kind kind) {
    return "channel:" + std::to_string(static_cast<int>(kind));
}

// The callback writes to a local by reference, so it must have run before this function returns.
// The early return for an unfinished future ensures that no callback is left behind pointing at a
// dead string.
template <typename T> std::string outcome(const net::Future<T>& future) {
    if (!future.isDone()) return "pending";
    std::string text;
    future.whenComplete([&](const net::Result<T>& r) { text = r.ok() ? "ok" : describeError(r.error()); });
    return text;
}

struct ChannelRecorder : net::ChannelHandler {
    std::vector<std::string> events;
    std::vector<SSHChannelData> reads;
    std::vector<std::any> userEvents;
    std::string stdoutText, stderrText;

    void channelActive(net::ChannelHandlerContext& c) override {
        events.push_back("active");
        c.fireChannelActive();
    }
    void channelInactive(net::ChannelHandlerContext& c) override {
        events.push_back("inactive");
        c.fireChannelInactive();
    }
    void channelRead(net::ChannelHandlerContext& c, std::any data) override {
        // Casting to a reference avoids a copy and throws std::bad_any_cast if something other
        // than SSHChannelData arrives. The references point into data, so they may be used only
        // until data is moved onward.
        auto& value = std::any_cast<SSHChannelData&>(data);
        auto& bytes = value.data;
        (value.type == SSHChannelData::DataType::channel ? stdoutText : stderrText) += bytes.readableString();
        events.push_back(std::string(value.type == SSHChannelData::DataType::channel ? "read " : "stderr ") +
                         std::to_string(bytes.readableBytes()));
        // The copy has to be stored before the next line moves the data away.
        reads.push_back(value);
        c.fireChannelRead(std::move(data));
    }
    void channelReadComplete(net::ChannelHandlerContext& c) override {
        events.push_back("readComplete");
        c.fireChannelReadComplete();
    }
    void channelWritabilityChanged(net::ChannelHandlerContext& c) override {
        // Writability is asked of the channel at this moment, since the event itself carries no
        // value.
        events.push_back(c.channel().isWritable() ? "writable" : "unwritable");
        c.fireChannelWritabilityChanged();
    }
    void userInboundEventTriggered(net::ChannelHandlerContext& c, std::any event) override {
        // The pointer form of any_cast gives null for another type instead of throwing, which lets
        // the chain try one type after another. An event of an unlisted type is noted as plain
        // "event" and can still be inspected in userEvents.
        if (auto* e = std::any_cast<net::ChannelEvent>(&event))
            events.push_back(*e == net::ChannelEvent::inputClosed ? "inputClosed" : "outputClosed");
        else if (std::any_cast<ChannelSuccessEvent>(&event))
            events.push_back("success");
        else if (std::any_cast<ChannelFailureEvent>(&event))
            events.push_back("failure");
        else if (auto* status = std::any_cast<SSHChannelRequestEvent::ExitStatus>(&event))
            events.push_back("exit-status " + std::to_string(status->exitStatus()));
        else
            events.push_back("event");
        userEvents.push_back(event);
        c.fireUserInboundEventTriggered(std::move(event));
    }
    void errorCaught(net::ChannelHandlerContext& c, std::exception_ptr error) override {
        events.push_back("error " + describeError(error));
        c.fireErrorCaught(error);
    }
    // Forgets what was written down so far.
    void clear() {
        events.clear();
        reads.clear();
        userEvents.clear();
    }
};

} // namespace vornhale::ssh::testing
