#include "core/record/FileRecord.hpp"

namespace vornhale {

namespace {

// The record from a row's values in `columns` order; `value(column)` gives a null value past the row's end.
template <typename Value> FileRecord decoded(const Value& value) {
    const auto integer = [&](int column) { return value(column).integer().value_or(0); };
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

} // namespace

FileRecord FileRecord::fromRow(const SQLRow& row) {
    // By reference: a copy of each value would copy its text, which a listing of many rows feels.
    static const SQLValue none;
    return decoded([&](int column) -> const SQLValue& {
        return static_cast<std::size_t>(column) < row.size() ? row[static_cast<std::size_t>(column)] : none;
    });
}

FileRecord FileRecord::fromRow(const SQLRowView& row) {
    return decoded([&](int column) { return row.value(column); });
}

} // namespace vornhale
