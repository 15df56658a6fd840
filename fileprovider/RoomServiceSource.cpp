#include "fileprovider/RoomServiceSource.hpp"

#include <unistd.h>

#include "fileprovider/ItemIdentifiers.hpp"
#include "fileprovider/RoomRuntime.hpp"

namespace vornhale {

RoomServiceSource::RoomServiceSource(std::weak_ptr<RoomRuntime> runtime, const RoomLayout& layout)
    : runtime_(std::move(runtime)) {
    listener_ = std::make_unique<XpcListener>(layout.root, socketName,
                                              [this](XpcConnection& connection) { return accept(connection); });
}

RoomServiceSource::~RoomServiceSource() {
    if (listener_) listener_->invalidate();
}

bool RoomServiceSource::accept(XpcConnection& connection) {
    // The channel closes other users' connections already; a second look costs nothing.
    if (connection.peerUid() != ::geteuid()) {
        fileProviderLog().error("refused a room service peer of uid {}", connection.peerUid());
        return false;
    }
    connection.setHandler([this](const XpcMessage& message, XpcReply reply) {
        if (!message.is_object() || message.value("call", "") != finishWorkCall) {
            reply.fail({{"message", "unknown call"}});
            return;
        }
        auto held = std::make_shared<XpcReply>(std::move(reply));
        finishWork([held] { (*held)(XpcMessage::object()); });
    });
    return true;
}

void RoomServiceSource::finishWork(std::function<void()> reply) {
    auto runtime = runtime_.lock();
    if (!runtime) return reply();
    runtime->enqueueReply(std::move(reply));
    // The runtime goes where it is let go last: never on a connection's thread, which its
    // listener would wait for.
    auto& queue = runtime->queue();
    queue.async([held = std::move(runtime)] {});
}

} // namespace vornhale
