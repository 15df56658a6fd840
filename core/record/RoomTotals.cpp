/*
 * Converts a folder's totals to a JSON object and back, with both directions spelling out the same
 * key names, so a renamed or added field has to change in both.
 */
#include "core/record/RoomTotals.hpp"

#include "storage/JsonFields.hpp"

namespace vornhale {

nlohmann::json RoomTotals::toJson() const {
    // The sum from bytes() is not written, since it follows from the local, synced and freed
    // bytes.
    nlohmann::json out = {{"files", files},
                          {"localBytes", localBytes},
                          {"localFiles", localFiles},
                          {"syncedBytes", syncedBytes},
                          {"syncedFiles", syncedFiles},
                          {"freedBytes", freedBytes},
                          {"freedFiles", freedFiles},
                          {"pendingBytes", pendingBytes},
                          {"pendingFiles", pendingFiles}};
    // Tests for presence, not for the number: a held 0 is still written, so it stays distinct from
    // absent.
    if (firstFreeBytes) out["firstFreeBytes"] = *firstFreeBytes;
    return out;
}

RoomTotals RoomTotals::fromJson(const nlohmann::json& value) {
    json::requireObject(value, "totals");
    RoomTotals t;
    t.files = json::requireInt64(value, "files");
    t.localBytes = json::requireInt64(value, "localBytes");
    t.localFiles = json::requireInt64(value, "localFiles");
    t.syncedBytes = json::requireInt64(value, "syncedBytes");
    t.syncedFiles = json::requireInt64(value, "syncedFiles");
    t.freedBytes = json::requireInt64(value, "freedBytes");
    t.freedFiles = json::requireInt64(value, "freedFiles");
    t.pendingBytes = json::requireInt64(value, "pendingBytes");
    t.pendingFiles = json::requireInt64(value, "pendingFiles");
    // Has to stay optional, because toJson omits this key when there is no value.
    t.firstFreeBytes = json::optionalInt64(value, "firstFreeBytes");
    return t;
}

} // namespace vornhale
