#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/FreedFiles.hpp"
#include "core/record/RoomStore.hpp"
#include "core/tree/RoomHost.hpp"
#include "platform/Log.hpp"

namespace vornhale {

// Gives up the local content of uploaded files: claim, durable record, host. The row is
// marked freed first, the database is forced to disk, and only then does the host give the
// content up; a host that does not undoes the claim. After an unclean stop the record
// therefore never shows content as present that the host already gave up.
class Freer {
public:
    // What the freer asks of the engine that owns it.
    struct Links {
        // Runs `claim` while holding the engine's table lock, when no access, change, use or
        // upload of the file is noted; false (and `claim` not run) otherwise.
        std::function<bool(std::uint64_t, const std::function<bool()>& claim)> whileUnused;
        std::function<bool(std::uint64_t)> hasSeveralNames;
        std::function<std::size_t(std::uint64_t)> livingNames; // recorded names that lead to the file
        std::function<void(std::uint64_t)> changed;            // the file differs from its row
        std::function<void(std::uint64_t)> moved;              // content went (the owner's hook)
        // The host declined for good: not to be tried again for a while at this mtime.
        std::function<void(std::uint64_t, std::int64_t mtime)> refused;
    };

    // One file claimed for freeing: its row as read before the claim, its content hash and
    // the host's facts of it when claimed.
    struct Claim {
        FileRecord record;
        std::string hash;
        HostFile version;
        bool operator==(const Claim&) const = default;
    };

    Freer(FreedFiles& freed, RoomStore& store, RoomHost& host, Links links);

    // Frees the records that can be claimed now; gives the bytes freed. Blocks until every
    // host free of the batch ended.
    std::int64_t free(const std::vector<FileRecord>& records);
    std::optional<Claim> claim(const FileRecord& record);
    void settle(const Claim& claim, bool freed);
    // The host declined to give the content up (EPERM, EACCES, ENOTSUP).
    static bool isRefusal(const std::exception& error);

private:
    bool freeClaimed(const Claim& claim);

    FreedFiles& freed_;
    RoomStore& store_;
    RoomHost& host_;
    const Links links_;
    const Logger log_{"app.kelvo.vornhale", "engine"};
};

} // namespace vornhale
