#include "core/tree/RoomHost.hpp"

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
bool RoomHost::recall(std::uint64_t, std::stop_token) { return false; }

} // namespace vornhale
