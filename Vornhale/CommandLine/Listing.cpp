/*
 * Prints two tables for the terminal: where each known file's content is, and what happened lately
 * in one folder or several. `ls` resolves the folder and path, has addFilesUnder read the folder's
 * database into the table, and tries again for a single file when nothing lies under the path.
 * `activity` gathers pairs of a folder index and an event, then turns them into rows with
 * StorageNames and TimeTexts, which keep earlier answers from row to row. When reading a RoomStore
 * here throws a standard exception, its rows are left out and the command goes on.
 */
#include "Vornhale/CommandLine/Listing.hpp"

#include <ctime>
#include <future>
#include <limits>
#include <unordered_map>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/FolderCommand.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"

namespace vornhale::CommandLineInterface {

namespace {

// Adds the listed rows under `path` (all of them, or the one whose path is `only`) to the table;
// gives how many. A record that cannot be opened or read lists nothing.
std::size_t addFilesUnder(AppModel& model, const std::string& id, const std::string& path, Table& table,
                          const std::optional<std::string>& only = std::nullopt) {
    // The record's check reads the whole file: it runs beside the listing, on a connection of its
    // own, and a record it does not find sound lists nothing.
    auto sound = std::async(std::launch::async, [&model, &id] { return model.openStore(id) != nullptr; });
    // Rows from an earlier call stay: both failure paths cut the table back to this count, and the
    // result is measured from it. The check started above borrows `model` and `id` by reference,
    // which holds because its future is waited for before this function returns.
    const std::size_t before = table.lines.size();
    try {
        RoomStore store(RoomLayout(VornhalePaths::roomURL(id)).database(), true);
        store.eachListedFile(path, 100000, [&](const RoomStore::ListedFile& row) {
            if (only && row.path != *only) return;
            // These starting values cover every state other than local and synced, so a state
            // added later would print as "cloud" until it gets a branch here.
            std::string content = "cloud";
            std::optional<Style> style = Style::dim;
            if (row.state == FileState::local) {
                content = row.due == neverDue ? "local only" : "to upload";
                style = Style::warning;
            } else if (row.state == FileState::synced) {
                content = "local + cloud";
                style.reset();
            }
            table.add(std::vector<Table::Cell>{{std::move(content), style},
                                               {row.size == 0 ? std::string("\u2013") : byteText(row.size), std::nullopt},
                                               {shown(row.path), std::nullopt}});
        });
    } catch (const std::exception&) {
        table.lines.resize(before); // a record that cannot be read, or fails part way, lists nothing
    }
    // get() waits for the check to end. A listing that went well is still dropped when the check
    // says the record is not sound.
    if (!sound.get()) table.lines.resize(before);
    return table.lines.size() - before;
}

// "a/b.txt" gives "a"; a path without a slash gives the empty string.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "+5" and "12" read; anything else, 0 and below included, does not.
std::optional<std::int64_t> limitValue(const std::string& text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // Covers both empty text and a sign with nothing after it.
    if (at == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        const int digit = text[at] - '0';
        // Tested before multiplying, since signed overflow is undefined. The largest value ends in
        // 7: with 922337203685477580 read so far, a further 7 still fits, while for an 8 the bound
        // drops to 922337203685477579 and the text is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative || value <= 0) return std::nullopt;
    return value;
}

// "yyyy-MM-dd HH:mm:ss" in the current time zone. The last second's text is kept, as a
// folder logs many events in one second; digits are written straight for years of four.
class TimeTexts {
public:
    // The result refers to text_, which a call for another second overwrites, so use it before
    // asking again.
    const std::string& text(const Date& time) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
        // known_ is needed beside seconds_: without it a first time at second 0 would match the
        // starting value and return empty text.
        if (known_ && seconds == seconds_) return text_;
        known_ = true;
        seconds_ = seconds;
        std::tm local{};
        if (::localtime_r(&seconds, &local) == nullptr) return text_ = "?";
        const int year = local.tm_year + 1900;
        if (year < 0 || year > 9999) {
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
            return text_ = text;
        }
        char text[] = "0000-00-00 00:00:00";
        const auto put = [&](std::size_t at, int value, int digits) {
            // Digits go in from the right, so short values keep their leading zeros: put(5, 3, 2)
            // writes '3' at 6, then '0' at 5.
            for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = char('0' + value % 10);
        };
        put(0, year, 4);
        put(5, local.tm_mon + 1, 2);
        put(8, local.tm_mday, 2);
        put(11, local.tm_hour, 2);
        put(14, local.tm_min, 2);
        put(17, local.tm_sec, 2);
        return text_.assign(text, sizeof text - 1);
    }

private:
    bool known_ = false;
    std::time_t seconds_ = 0;
    std::string text_;
};

// The text of an upload's storage, looked up once per storage id the events name.
class StorageNames {
public:
    explicit StorageNames(const AppConfig& config) : config_(config) {}

    // An id without a provider is remembered as nullopt, so it is not looked up again either. The
    // returned reference stays good while more ids are added, as unordered_map does not move its
    // elements.
    const std::optional<std::string>& of(const std::string& id) {
        const auto known = names_.find(id);
        if (known != names_.end()) return known->second;
        const auto entry = config_.provider(id);
        return names_.emplace(id, entry ? std::optional(entry->config.name) : std::nullopt).first->second;
    }

private:
    // Held by reference: the config must outlive this object.
    const AppConfig& config_;
    std::unordered_map<std::string, std::optional<std::string>> names_;
};

std::string whatText(StorageNames& storages, const RoomEvent& event) {
    switch (event.kind) {
    case RoomEvent::Kind::uploaded: {
        if (event.detail.empty()) return "uploaded";
        const auto& name = storages.of(event.detail);
        return name ? "uploaded to " + *name : std::string("uploaded");
    }
    case RoomEvent::Kind::freed: return "freed";
    case RoomEvent::Kind::fetched: return "brought back";
    case RoomEvent::Kind::failed: return event.detail.empty() ? std::string("failed") : "failed: " + event.detail;
    case RoomEvent::Kind::cleaned:
        return event.detail.empty() ? std::string("cleaned up") : "cleaned up (" + event.detail + ")";
    case RoomEvent::Kind::notice: return event.detail.empty() ? std::string("note") : event.detail;
    }
    // Reached only by a value that is none of the kinds above.
    return "note";
}

// `text` as it may go out (`shown`), moved through when nothing in it changes.
std::string shownMoving(std::string&& text) { return outputIsTerminal() ? withoutControls(text) : std::move(text); }

} // namespace

void ls(AppModel& model, const std::vector<std::string>& words) {
    if (words.size() > 2) throw Failure("Usage: vornhale ls <folder> [path]", true);
    const RoomConfig room = lookUpFolder(model, words.empty() ? std::nullopt : std::optional(words[0]));
    const std::string path = pathInside(model, words.size() > 1 ? std::optional(words[1]) : std::nullopt, room);
    Table table;
    table.columns = {{"CONTENT", false}, {"SIZE", true}, {"PATH", false}};
    // Nothing under the path may mean that it names a file. For "docs/a.txt" the second call lists
    // "docs" and keeps just the row with that exact path. An empty path has no parent to try.
    if (addFilesUnder(model, room.id, path, table) == 0 && !path.empty())
        addFilesUnder(model, room.id, parentOf(path), table, path);
    if (table.lines.empty()) {
        print("No files here.");
        return;
    }
    table.print();
}

void activity(AppModel& model, const std::vector<std::string>& words, const std::map<std::string, std::string>& options) {
    if (words.size() > 1) throw Failure("Usage: vornhale activity [<folder>] [--limit n]", true);
    std::int64_t limit = 50;
    if (const auto given = options.find("--limit"); given != options.end()) {
        const auto value = limitValue(given->second);
        if (!value) throw Failure("--limit is a number, such as 50.", true);
        limit = *value;
    }
    AppModel::FolderEvents found;
    if (!words.empty()) {
        found.folders.push_back(lookUpFolder(model, words[0]));
        try {
            RoomStore store(RoomLayout(VornhalePaths::roomURL(found.folders[0].id)).database(), true);
            // Index 0 is the one folder pushed above, so the rows below find its name the same way
            // as when many folders are shown.
            for (auto& event : store.events(limit)) found.events.emplace_back(0, std::move(event));
        } catch (const std::exception&) {
            found.events.clear(); // a record that cannot be read shows nothing
        }
    } else {
        found = model.recentFolderEvents(limit);
    }
    if (found.events.empty()) {
        print("Nothing yet.");
        return;
    }
    // A copy that lives to the end of the function, because `storages` keeps a reference to it.
    const AppConfig config = model.config();
    StorageNames storages(config);
    TimeTexts times;
    std::vector<std::string> names;
    names.reserve(found.folders.size());
    // Names are prepared once per folder here; the events then pick them by index.
    for (const auto& folder : found.folders) names.push_back(shown(folder.name));
    Table table;
    table.columns = {{"TIME", false}, {"FOLDER", false}, {"WHAT", false}, {"SIZE", true}, {"PATH", false}};
    table.lines.reserve(found.events.size());
    // Walked from the back, so the first event in the list becomes the bottom row, next to the
    // prompt.
    for (auto pair = found.events.rbegin(); pair != found.events.rend(); ++pair) {
        auto& [index, event] = *pair;
        const std::optional<Style> whatStyle =
            event.kind == RoomEvent::Kind::failed ? std::optional(Style::bad) : std::nullopt;
        // Cells in braces are evaluated left to right. The event's path is moved out in the last
        // one, so nothing after this may read it.
        table.add(std::vector<Table::Cell>{{times.text(event.time), Style::dim},
                                           {names[index], std::nullopt},
                                           {shownMoving(whatText(storages, event)), whatStyle},
                                           {event.bytes >= 1 ? byteText(event.bytes) : std::string(), std::nullopt},
                                           {shownMoving(std::move(event.path)), std::nullopt}});
    }
    table.print();
}

} // namespace vornhale::CommandLineInterface
