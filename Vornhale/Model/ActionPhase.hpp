#pragma once

#include <string>
#include <variant>

namespace vornhale {

// What one folder action offers right now, for a button or the command line's answer.
struct ActionPhase {
    struct Unavailable {
        std::string reason; // shown to the user
        bool operator==(const Unavailable&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct Working {
        bool operator==(const Working&) const = default;
    };
    struct Done {
        bool operator==(const Done&) const = default;
    };

    std::variant<Unavailable, Ready, Working, Done> value;

    static ActionPhase unavailable(std::string reason) { return {Unavailable{std::move(reason)}}; }
    static ActionPhase ready() { return {Ready{}}; }
    static ActionPhase working() { return {Working{}}; }
    static ActionPhase done() { return {Done{}}; }

    template <typename Case> bool is() const { return std::holds_alternative<Case>(value); }
    // The reason of an unavailable action; empty otherwise.
    std::string reason() const;

    bool operator==(const ActionPhase&) const = default;
};

// "unavailable(<reason>)", "ready", "working", "done": for messages and test output.
std::string toString(const ActionPhase& phase);

} // namespace vornhale
