#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/record/SQLiteDatabase.hpp"

namespace vornhale {

// One stored content, keyed by its hash: where it lies at which storage. Members of one
// pack archive share the archive's key and the pack identifier.
struct BlobRecord {
    std::string hash;
    std::int64_t size = 0;
    std::string provider;
    std::string key;
    std::optional<std::string> ref; // the storage's own reference of the object
    std::int64_t offset = 0;        // position inside the pack archive; 0 for an object of its own
    std::optional<std::string> pack;

    // The columns every blob query selects, in field order.
    static constexpr const char* columns = "hash, size, provider, key, ref, offset, pack";

    // Decodes a row of `columns`. Values of an unexpected type read as empty text, 0 or absent.
    static BlobRecord fromRow(const SQLRow& row);

    bool operator==(const BlobRecord&) const = default;
};

} // namespace vornhale
