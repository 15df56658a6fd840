#pragma once

#include <variant>

#include "VornhaleSSH/SSHAvailableUserAuthenticationMethods.hpp"

namespace vornhale::ssh {

// A server delegate's decision on one request.
struct SSHUserAuthenticationOutcome {
    struct Success {
        bool operator==(const Success&) const = default;
    };
    // This step passed; the client goes on with one of the remaining methods.
    struct PartialSuccess {
        SSHAvailableUserAuthenticationMethods remainingMethods;
        bool operator==(const PartialSuccess&) const = default;
    };
    struct Failure {
        bool operator==(const Failure&) const = default;
    };
    std::variant<Success, PartialSuccess, Failure> value;

    static SSHUserAuthenticationOutcome success() { return {Success{}}; }
    static SSHUserAuthenticationOutcome partialSuccess(SSHAvailableUserAuthenticationMethods remaining) {
        return {PartialSuccess{remaining}};
    }
    static SSHUserAuthenticationOutcome failure() { return {Failure{}}; }
    bool operator==(const SSHUserAuthenticationOutcome&) const = default;
};

} // namespace vornhale::ssh
