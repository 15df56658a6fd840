#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace vornhale {

// The name and horizon of the service a folder's serving extension offers the application.
class RoomServiceInfo {
public:
    RoomServiceInfo() = delete;

    static constexpr std::string_view name = "app.kelvo.vornhale.room";
    // Seconds ahead within which a folder's next due work counts as work to do now.
    static constexpr std::int64_t horizon = 600;
};

// The service itself: asks the serving process to do the folder's due work; `reply` is
// called once the folder has no work within RoomServiceInfo::horizon.
class RoomService {
public:
    virtual ~RoomService() = default;
    virtual void finishWork(std::function<void()> reply) = 0;
};

} // namespace vornhale
