#include "core/record/FileRecord.hpp"

namespace vornhale {

FileRecord FileRecord::fromRow(const SQLRow& row) {
    const auto value = [&](std::size_t column) { return column < row.size() ? row[column] : SQLValue(); };
    const auto integer = [&](std::size_t column) { return value(column).integer().value_or(0); };
    FileRecord record;
    record.id = static_cast<std::uint64_t>(integer(0));
    record.path = value(1).text().value_or("");
    record.size = integer(2);
    record.mtime = integer(3);
    const auto state = value(4).integer();
    record.state = state == 1 ? FileState::synced : state == 2 ? FileState::evicted : FileState::local;
    record.blob = value(5).text();
    record.used = integer(6);
    record.changed = integer(7);
    record.fileClass = fileClassFromRaw(value(8).integer().value_or(-1)).value_or(FileClass::document);
    record.due = integer(9);
    record.present = value(10).blob();
    record.ctime = value(11).integer();
    record.uploaded = value(12).integer();
    record.behind = value(13).integer();
    return record;
}

} // namespace vornhale
