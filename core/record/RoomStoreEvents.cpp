#include <algorithm>
#include <chrono>

#include "core/record/RoomStore.hpp"

namespace vornhale {

namespace {

// A stored time as a date; times beyond what a date can hold are pinned to its ends.
Date dateOfSeconds(std::int64_t seconds) {
    constexpr std::int64_t limit = Date::duration::max().count() / 1'000'000;
    return Date(std::chrono::seconds(std::clamp(seconds, -limit, limit)));
}

} // namespace

void RoomStore::log(const RoomEvent& event) {
    // Whole seconds, the fraction dropped toward zero.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(event.time.time_since_epoch()).count();
    try {
        db_->run("INSERT INTO events (time, kind, path, detail, bytes) VALUES (?, ?, ?, ?, ?)", std::int64_t{seconds},
                 toString(event.kind), event.path, event.detail, event.bytes);
    } catch (const SQLiteError&) {
        // The activity log is best effort: a full or busy database must not stop the work it reports.
    }
}

void RoomStore::trimEvents(std::int64_t before) {
    try {
        db_->run("DELETE FROM events WHERE time < ?", before);
    } catch (const SQLiteError&) {
        // Best effort, like logging: the next sweep trims again.
    }
}

std::vector<RoomEvent> RoomStore::events(std::int64_t limit) {
    std::vector<RoomEvent> events;
    // Read in place rather than through copied rows: the activity asks for thousands of them.
    // A text ends at its first NUL, as a copied row's text does.
    const auto text = [](const SQLRowView& row, int column) {
        const std::string_view value = row.text(column);
        return value.substr(0, value.find('\0'));
    };
    db_->eachRow("SELECT id, time, kind, path, detail, bytes FROM events ORDER BY id DESC LIMIT ?", sqlArguments(limit),
                 [&](const SQLRowView& row) {
                     RoomEvent event;
                     event.id = row.integer(0);
                     event.time = dateOfSeconds(row.integer(1));
                     event.kind = roomEventKindFromString(text(row, 2)).value_or(RoomEvent::Kind::notice);
                     event.path = std::string(text(row, 3));
                     event.detail = std::string(text(row, 4));
                     event.bytes = row.integer(5);
                     events.push_back(std::move(event));
                     return true;
                 });
    return events;
}

} // namespace vornhale
