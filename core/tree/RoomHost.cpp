/*
 * Fallbacks for a host that implements just the pure virtual operations. Questions about optional
 * abilities answer no or nothing, and the mark setters do nothing, so a caller asks marksStubs or
 * checksContent first. The rest is built on the host's own stat, path, read and finishRestoring,
 * whose exceptions pass through except in the batch restore.
 */
#include "core/tree/RoomHost.hpp"

#include <cerrno>
#include <algorithm>

namespace vornhale {

RoomHost::~RoomHost() = default;

bool RoomHost::marksStubs() const { return false; }
std::optional<std::string> RoomHost::stubMark(std::uint64_t) { return std::nullopt; }
void RoomHost::setStubMark(std::uint64_t, const std::optional<std::string>&) {}
void RoomHost::repairStub(std::uint64_t, std::int64_t, std::int64_t) {}
std::optional<std::uint64_t> RoomHost::fileAtPath(const std::string&) { return std::nullopt; }
std::optional<std::string> RoomHost::directoryPath(std::uint64_t) { return std::nullopt; }
bool RoomHost::keepsContent(std::uint64_t) { return false; }
int RoomHost::freeConcurrency() const { return 1; }
HostFile RoomHost::snapshot(std::uint64_t id, const std::filesystem::path& destination, const files::CopyProgress&) {
    return snapshot(id, destination);
}
std::pair<Bytes, HostFile> RoomHost::readAtMost(std::uint64_t id, std::size_t limit) {
    // A host that cannot bound its own read is asked for the size first, and the answer held
    // to it again afterwards.
    const auto facts = stat(id);
    if (!facts) throw PosixError("read", ENOENT);
    // The sign is tested before the cast: a size of -1 would become 2^64-1, which a limit of that
    // same value lets through.
    if (facts->size < 0 || static_cast<std::uint64_t>(facts->size) > limit) throw PosixError("read", EFBIG);
    auto read = this->read(id);
    if (read.first.size() > limit) throw PosixError("read", EFBIG);
    return read;
}
std::optional<RoomHost::Look> RoomHost::look(std::uint64_t id, bool withPath) {
    auto file = stat(id);
    if (!file) return std::nullopt;
    return Look{.file = *file, .path = withPath ? path(id) : std::nullopt};
}
bool RoomHost::checksContent() const { return false; }
RoomHost::ContentLook RoomHost::lookAtContent(std::uint64_t id, std::int64_t size, std::int64_t mtime) {
    const auto facts = stat(id);
    if (!facts) return {};
    if (facts->size != size || facts->mtime != mtime) return {.kind = ContentLook::Kind::changed, .digest = {}};
    // The content is never opened here, so even an unchanged file comes back without a digest.
    return {.kind = ContentLook::Kind::read, .digest = {}};
}
std::optional<std::uint64_t> RoomHost::place(const std::string&, const std::filesystem::path&, std::int64_t) {
    throw PosixError("place", ENOTSUP);
}
bool RoomHost::recall(std::uint64_t, std::stop_token) { return false; }
void RoomHost::takeBack(std::uint64_t, std::int64_t) {}

void RoomHost::finishRestoringAll(std::span<const Restored> files, const RestoreEnded& ended) {
    for (const auto& file : files) {
        try {
            finishRestoring(file.id, file.mtime);
        } catch (const std::exception& e) {
            // `e` lives only until this handler ends, so the callback must not keep the pointer.
            ended(file.id, &e);
            continue;
        }
        // Outside the try, so that an exception from `ended` itself isn't reported as this file's
        // failure.
        ended(file.id, nullptr);
    }
}

HostFile RoomHost::readBlocks(std::uint64_t id, std::size_t block, const BlockSink& sink) {
    const auto [bytes, facts] = read(id);
    // Ten bytes with a block of 4 arrive as 4, 4 and 2; a block of 0 gives everything at once.
    // Empty content makes the step 0, but the loop is then never entered.
    const std::size_t step = block > 0 ? block : bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += step)
        sink(std::span<const std::uint8_t>(bytes.data() + at, std::min(step, bytes.size() - at)));
    return facts;
}

} // namespace vornhale
