#pragma once

#include <memory>
#include <string>

#include "core/config/RoomLayout.hpp"
#include "core/engine/RoomServiceInfo.hpp"
#include "fp/ServiceSource.hpp"
#include "platform/Xpc.hpp"

namespace vornhale {

class RoomRuntime;

// The room service a folder's runtime offers the application: one call,
// {"call": "finishWorkWithReply:"}, answered with an empty object once the folder has no
// work due within RoomServiceInfo::horizon, or at once when the runtime is stopping or gone.
//
// Its listener is Rooms/<id>/service.sock: the socket 0600 in the folder's 0700 directory,
// and a peer whose uid is not this process's is closed before anything it sent is read,
// since any process reaching the socket could otherwise keep the folder's engine running.
class RoomServiceSource : public fp::ServiceSource, public RoomService {
public:
    static constexpr const char* finishWorkCall = "finishWorkWithReply:";
    static constexpr const char* socketName = "service.sock";

    // Listens at once. Throws XpcError or PosixError when the socket cannot be made.
    RoomServiceSource(std::weak_ptr<RoomRuntime> runtime, const RoomLayout& layout);
    ~RoomServiceSource() override;

    std::string serviceName() const override { return std::string(RoomServiceInfo::name); }
    bool isRestricted() const override { return true; }
    XpcEndpoint makeListenerEndpoint() override { return listener_->endpoint(); }

    void finishWork(std::function<void()> reply) override;

private:
    bool accept(XpcConnection& connection);

    const std::weak_ptr<RoomRuntime> runtime_;
    std::unique_ptr<XpcListener> listener_;
};

} // namespace vornhale
