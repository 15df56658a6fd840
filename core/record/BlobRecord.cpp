/*
 * Builds a blob record from a query row by column position, so the indexes must follow `columns`;
 * columns past the row's end read as null values.
 */
#include "core/record/BlobRecord.hpp"

namespace vornhale {

BlobRecord BlobRecord::fromRow(const SQLRow& row) {
    const auto value = [&](std::size_t column) { return column < row.size() ? row[column] : SQLValue(); };
    BlobRecord record;
    record.hash = value(0).text().value_or("");
    record.size = value(1).integer().value_or(0);
    record.provider = value(2).text().value_or("");
    record.key = value(3).text().value_or("");
    record.ref = value(4).text();
    record.offset = value(5).integer().value_or(0);
    record.pack = value(6).text();
    return record;
}

} // namespace vornhale
