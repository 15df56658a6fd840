/*
 * Answers SSH authentication callbacks through the promise that comes with each call. The promise
 * is completed before the callback returns, except in a server delegate built without a rule,
 * where the test itself has to complete it. The client side and the server side also record what
 * they were asked, so a test can check the calls and their order afterwards.
 */
#pragma once

// Delegates for the user-authentication tests: a client that offers from a script, a server
// that decides by a rule or holds its promises for the test, and a host-key check that accepts.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "VornhaleSSH/SSHClientServerAuthenticationDelegate.hpp"
#include "VornhaleSSH/SSHClientUserAuthenticationDelegate.hpp"
#include "VornhaleSSH/SSHServerUserAuthenticationDelegate.hpp"

namespace vornhale::ssh::testing {

class ScriptedClientDelegate final : public SSHClientUserAuthenticationDelegate {
public:
    explicit ScriptedClientDelegate(std::vector<SSHUserAuthenticationOffer> offers = {})
        : offers_(offers.begin(), offers.end()) {}
    void nextAuthenticationType(SSHAvailableUserAuthenticationMethods available,
                                net::Promise<std::optional<SSHUserAuthenticationOffer>> promise) override {
        // Recorded even when no offer is left, so the size of asked counts the calls and not the
        // offers made.
        asked.push_back(available);
        if (offers_.empty()) {
            promise.succeed(std::nullopt);
            return;
        }
        // Copied out before pop_front destroys the element. Each offer is used once: with two
        // offers, the third call gets nullopt.
        auto offer = offers_.front();
        offers_.pop_front();
        promise.succeed(std::move(offer));
    }
    std::vector<SSHAvailableUserAuthenticationMethods> asked;

private:
    std::deque<SSHUserAuthenticationOffer> offers_;
};

class RuledServerDelegate final : public SSHServerUserAuthenticationDelegate {
public:
    using Rule = std::function<SSHUserAuthenticationOutcome(const SSHUserAuthenticationRequest&)>;
    explicit RuledServerDelegate(Rule rule = nullptr,
                                 SSHAvailableUserAuthenticationMethods supported = SSHAvailableUserAuthenticationMethods::all)
        : rule_(std::move(rule)), supported_(supported) {}
    SSHAvailableUserAuthenticationMethods supportedAuthenticationMethods() const override { return supported_; }
    void requestReceived(SSHUserAuthenticationRequest request,
                         net::Promise<SSHUserAuthenticationOutcome> promise) override {
        // Stored before the rule runs, so the current request is already the last element by then.
        requests.push_back(request);
        if (rule_)
            promise.succeed(rule_(request));
        else
            held.push_back(promise);  // decided later by the test
    }
    std::vector<SSHUserAuthenticationRequest> requests;
    // Without a rule this grows in step with requests, so held[i] belongs to requests[i].
    std::vector<net::Promise<SSHUserAuthenticationOutcome>> held;

private:
    Rule rule_;
    SSHAvailableUserAuthenticationMethods supported_;
};

class AcceptingHostKeyDelegate final : public SSHClientServerAuthenticationDelegate {
public:
    void checkHostKey(const SSHPublicKey&, net::Promise<void> promise) override { promise.succeed(); }
};

} // namespace vornhale::ssh::testing
