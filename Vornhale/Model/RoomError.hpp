#pragma once

#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// The failures of the application's folder operations (keeping, mounting, giving back).
class RoomError : public Error {
public:
    enum class Kind {
        notEmpty,
        unsuitable,
        mountFailed,
        needsDestination,
        needsParentAccess,
        differentDisk,
        fileProviderLocationDenied,
        extensionDisabled,
        busy,
        beingRemoved,
    };

    static RoomError notEmpty(const std::string& path);
    static RoomError unsuitable(const std::string& message);
    static RoomError mountFailed(const std::string& reason);
    static RoomError needsDestination(const std::string& message);
    static RoomError needsParentAccess(const std::string& path);
    static RoomError differentDisk();
    static RoomError fileProviderLocationDenied();
    static RoomError extensionDisabled();
    static RoomError busy();
    static RoomError beingRemoved();

    Kind kind() const { return kind_; }
    // The path, message or reason the first five cases carry; empty for the others.
    const std::string& payload() const { return payload_; }

    bool operator==(const RoomError& other) const { return kind_ == other.kind_ && payload_ == other.payload_; }

private:
    RoomError(Kind kind, std::string payload, const std::string& text)
        : Error(text), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

} // namespace vornhale
