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
    const auto rows = db_->query("SELECT id, time, kind, path, detail, bytes FROM events ORDER BY id DESC LIMIT ?", limit);
    events.reserve(rows.size());
    for (const auto& row : rows) {
        static const SQLValue none;
        const auto value = [&](std::size_t column) -> const SQLValue& { return column < row.size() ? row[column] : none; };
        RoomEvent event;
        event.id = value(0).integer().value_or(0);
        event.time = dateOfSeconds(value(1).integer().value_or(0));
        event.kind = roomEventKindFromString(value(2).text().value_or("")).value_or(RoomEvent::Kind::notice);
        event.path = value(3).text().value_or("");
        event.detail = value(4).text().value_or("");
        event.bytes = value(5).integer().value_or(0);
        events.push_back(std::move(event));
    }
    return events;
}

} // namespace vornhale
