// The demo clock's tick and its bookkeeping, and the two queries the views put to the world.
#include <algorithm>

#include "Vornhale/Demo/Demo.hpp"

namespace vornhale {

namespace {

// The result is used as bytes per tick. The fallback rates of 8,000,000 up and 30,000,000 down
// apply only when the status lists no such provider; a listed provider's own speed is returned as
// it is.
double speedOf(const Transfer& transfer, const RoomStatus& status) {
    const bool up = transfer.direction == Transfer::Direction::up;
    const auto provider = status.providers.find(transfer.providerID);
    if (provider == status.providers.end()) return up ? 8000000 : 30000000;
    return up ? provider->second.uploadSpeed : provider->second.downloadSpeed;
}

} // namespace

// One tick of the world, run wholly under the main-thread lock. For each configured room it takes
// a copy of the status, changes that copy and writes it back at the end, so advanceTransfers and
// finish edit a local value that reaches the model only through setStatuses. A room without a
// status is skipped and is not given one here.
void Demo::refreshStatuses(AppModel& model) {
    std::lock_guard main(model.mainThread());
    const AppConfig config = model.config();
    const Date now = model.now();
    for (const auto& room : config.rooms) {
        auto statuses = model.statuses();
        const auto found = statuses.find(room.id);
        if (found == statuses.end()) continue;
        RoomStatus status = found->second;
        status.updatedAt = now;
        status.paused = config.paused;

        // Import progress comes before the pause check, so a paused folder still fills up.
        auto imports = model.imports();
        if (const auto note = imports.find(room.id); note != imports.end()) {
            const std::int64_t r = random_.integer(0, 100);
            // Each tick takes in 120 to 220 files, capped by what is left. With 4700 of 4820 files
            // in and r at 30, the smaller of 150 and 120 is 120, the count lands exactly on 4820
            // and the note is erased.
            const std::int64_t add = std::min<std::int64_t>(120 + r, note->second.files - status.totals.files);
            status.totals.files += add;
            status.totals.localFiles += add;
            status.totals.localBytes += add * 26000;
            if (status.totals.files >= note->second.files) {
                imports.erase(note);
                model.setImports(std::move(imports));
            }
        }

        std::vector<Transfer> shown;
        const auto mounts = model.mounts();
        const auto mount = mounts.find(room.id);
        // A room with no mount entry counts as running; only a known state other than Mounted
        // stops it. While stopped or paused, the status shows no transfers, but the list in
        // `transfers` is left alone and resumes where it stood.
        const bool stopped = mount != mounts.end() && !mount->second.is<MountState::Mounted>();
        if (!config.paused && !stopped) {
            advanceTransfers(room.id, status, now);
            if (const auto list = transfers.find(room.id); list != transfers.end()) shown = list->second;
        }
        status.transfers = std::move(shown);
        statuses[room.id] = std::move(status);
        model.setStatuses(std::move(statuses));
    }
}

// Moves each transfer of the room on by one step and settles those that reach their total. The
// work is done on a copy of the list, stored back at the end. An empty or missing list returns
// before any random draw.
void Demo::advanceTransfers(const std::string& id, RoomStatus& status, Date now) {
    const auto found = transfers.find(id);
    if (found == transfers.end() || found->second.empty()) return;
    std::vector<Transfer> list = found->second;
    // Walking from the back lets a finished transfer be erased without shifting the ones still to
    // be visited.
    for (std::size_t index = list.size(); index-- > 0;) {
        Transfer transfer = list[index];
        const double f = random_.real(0.7, 1.1);
        const auto step = static_cast<std::int64_t>(speedOf(transfer, status) * f);
        // The uncapped sum decides whether the transfer is finished, while done is capped for
        // display. At 30,000,000 a tick and f at 0.8 the step is 24,000,000; with 10,000,000 left,
        // done stops at the total and the transfer finishes in this tick.
        const std::int64_t sum = transfer.done + step;
        transfer.done = std::min(sum, transfer.total);
        list[index] = transfer;
        if (sum < transfer.total) continue;

        finish(transfer, id, status, now);
        const auto waiting = queue.find(id);
        if (transfer.direction == Transfer::Direction::up && waiting != queue.end() && !waiting->second.empty()) {
            // The queue rotates, so the activity never runs dry.
            QueuedUpload next = waiting->second.front();
            waiting->second.erase(waiting->second.begin());
            waiting->second.push_back(next);
            // The next upload takes over the same slot from zero bytes, so the number of running
            // uploads holds steady. Downloads, and uploads with nothing queued, leave the list
            // instead.
            list[index] = madeTransfer(Transfer::Direction::up, next.name, next.providerID, next.size, 0, now);
        } else {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
    transfers[id] = std::move(list);
}

// Books a completed transfer into the room's totals and its provider's figures, then logs the
// event. The caller owns the status and publishes it afterwards. Subtractions stop at zero, since
// the sample totals need not cover every transfer's size.
void Demo::finish(const Transfer& transfer, const std::string& id, RoomStatus& status, Date now) {
    const std::int64_t total = transfer.total;
    RoomTotals& t = status.totals;
    const auto provider = status.providers.find(transfer.providerID);
    RoomEvent event;
    event.time = now;
    event.path = transfer.name;
    event.bytes = total;
    t.syncedBytes += total;
    t.firstFreeBytes = t.firstFreeBytes.value_or(0) + total;
    if (transfer.direction == Transfer::Direction::up) {
        t.localBytes = std::max<std::int64_t>(t.localBytes - total, 0);
        t.pendingBytes = std::max<std::int64_t>(t.pendingBytes - total, 0);
        const std::int64_t before = t.pendingFiles;
        t.pendingFiles = std::max<std::int64_t>(t.pendingFiles - 1, 0);
        if (provider != status.providers.end()) provider->second.storedBytes += total;
        // Tops up the backlog before it runs out. With 4 files pending, one is taken off and 9 are
        // added, giving 12; with 5, the count just drops to 4 and the next upload triggers the
        // refill. Pending and local bytes grow by the same amount, because waiting data is still
        // on disk.
        if (before <= 4) {
            t.pendingFiles += 9;
            t.pendingBytes += 5200000000;
            t.localBytes += 5200000000;
        }
        event.kind = RoomEvent::Kind::uploaded;
        event.detail = transfer.providerID;
    } else {
        t.freedBytes = std::max<std::int64_t>(t.freedBytes - total, 0);
        if (provider != status.providers.end())
            provider->second.freedBytes = std::max<std::int64_t>(provider->second.freedBytes - total, 0);
        event.kind = RoomEvent::Kind::fetched;
    }
    record(std::move(event), id);
}

// Puts the event at the front, so each room's list stays newest first. It takes no lock itself;
// during a tick it runs under the one held by refreshStatuses.
void Demo::record(RoomEvent event, const std::string& id) {
    event.id = ++nextEventID;
    auto& list = events[id];
    list.insert(list.begin(), std::move(event));
}

std::vector<std::pair<RoomConfig, RoomEvent>> Demo::recentEvents(const AppModel& model, std::int64_t limit) const {
    std::lock_guard main(model.mainThread());
    std::vector<std::pair<RoomConfig, RoomEvent>> pairs;
    for (const auto& room : model.config().rooms) {
        const auto found = events.find(room.id);
        if (found == events.end()) continue;
        for (const auto& event : found->second) pairs.emplace_back(room, event);
    }
    // The stable sort keeps events of equal time in room order, then in list order, so the view
    // does not reshuffle them between calls.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second.time > b.second.time; });
    // A negative limit gives an empty result and one beyond the list keeps everything: with 40
    // events, -5 becomes 0 and 200 becomes 40.
    const auto kept = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, static_cast<std::int64_t>(pairs.size())));
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(kept), pairs.end());
    return pairs;
}

// Builds one level of a folder listing out of flat file records. Entries appear in the order their
// first record is met. An unknown room gives an empty list.
std::vector<IndexedDirectoryEntry> Demo::directoryEntries(const std::string& id, const std::string& path) const {
    std::vector<IndexedDirectoryEntry> entries;
    const auto found = files.find(id);
    if (found == files.end()) return entries;
    // The trailing slash keeps "atlas" from also matching a sibling such as "atlas2/x". An empty
    // path gives an empty prefix, which every record matches.
    const std::string prefix = path.empty() ? std::string() : path + "/";
    for (const auto& record : found->second) {
        if (record.path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string_view rest = std::string_view(record.path).substr(prefix.size());
        std::vector<std::string_view> pieces;
        // Splits at slashes and drops empty pieces, so a doubled slash adds no nameless level. The
        // first piece is the entry's name, and more than one piece means it is a directory.
        for (std::size_t begin = 0; begin <= rest.size();) {
            const std::size_t end = std::min(rest.find('/', begin), rest.size());
            if (end > begin) pieces.push_back(rest.substr(begin, end - begin));
            begin = end + 1;
        }
        if (pieces.empty()) continue;
        const std::string name(pieces.front());
        const IndexedDirectoryEntry::Places place(record);
        const auto known = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
        if (known == entries.end()) {
            entries.push_back({name, pieces.size() > 1, record.size, place});
        } else {
            // Files below the same child fold into one entry: for path "atlas/src", layout.tsx at
            // 1800 and page.tsx at 9400 give a single "app" of 11200 bytes whose places are the
            // union of both.
            known->size += record.size;
            known->places = known->places | place;
        }
    }
    return entries;
}

} // namespace vornhale
