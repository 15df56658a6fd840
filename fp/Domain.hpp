#pragma once

#include <string>


namespace vornhale::fp {

// A domain as the application describes it and the system lists it back.
struct Domain {
    Domain() = default;
    Domain(std::string identifier, std::string displayName, bool userEnabled = true)
        : identifier(std::move(identifier)), displayName(std::move(displayName)), userEnabled(userEnabled) {}

    std::string identifier;
    std::string displayName;
    // The System Settings switch; only the system changes it.
    bool userEnabled = true;

    bool operator==(const Domain&) const = default;
};

} // namespace vornhale::fp
