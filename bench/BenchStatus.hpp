#pragma once

// A kept folder's status as a busy engine writes it each second.

#include <string>

#include "core/engine/RoomStatus.hpp"
#include "platform/Iso8601.hpp"

namespace vornhale::bench {

// Stored and freed bytes at "disk", a storage "nas" waiting for the network, as of `at`.
inline RoomStatus statusOf(const std::string& id, Date at, std::int64_t diskFree) {
    RoomStatus s;
    s.roomID = id;
    s.updatedAt = iso8601::wholeSeconds(at);
    s.totals.files = 1200;
    s.totals.localBytes = 3'000'000'000;
    s.totals.syncedBytes = 9'000'000'000;
    s.totals.freedBytes = 40'000'000'000;
    s.totals.firstFreeBytes = 2'000'000'000;
    s.providers["disk"] = ProviderStatus{ProviderStatus::State::ready, std::nullopt, 49'000'000'000, 40'000'000'000,
                                         std::nullopt, 1.5e7, 4.0e7};
    s.providers["nas"] = ProviderStatus{ProviderStatus::State::waiting, "Waiting for the network", 0, 0, 5'000'000'000,
                                        0, 0};
    s.diskFree = diskFree;
    s.diskTotal = 500'000'000'000;
    s.pid = 4242;
    s.build = "0.1.0";
    return s;
}

} // namespace vornhale::bench
