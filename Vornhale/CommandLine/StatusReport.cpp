/*
 * Prints the status table of the kept folders and the detailed view of a single one, both built
 * from the model's configuration, statuses and folder states. The two commands refresh the folder
 * health before they read anything, while printFolder only reads, so a caller that needs fresh
 * figures refreshes first. Both views take their colours from stateStyle and their extra line from
 * stateMessage, which keeps them in agreement. Synced bytes count both as on this computer and as
 * in the cloud, so those two figures overlap.
 */
#include "Vornhale/CommandLine/StatusReport.hpp"

#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/FolderChanges.hpp"
#include "Vornhale/CommandLine/FolderCommand.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "Vornhale/Model/RoomError.hpp"

namespace vornhale::CommandLineInterface {

namespace {

const char* const dash = "\u2013";

// A figure of the status table: "–" for 0 and for a folder without a status.
std::string figure(const RoomStatus* status, std::int64_t bytes) {
    if (status == nullptr || bytes == 0) return dash;
    return byteText(bytes);
}

// Gives the sentence printed under a state that needs explaining. The two trouble states carry
// their own text; other states without a branch here give nullopt, and the callers then print no
// extra line.
std::optional<std::string> stateMessage(const FolderState& state, const RoomConfig& room) {
    if (const auto* trouble = std::get_if<FolderState::StorageTrouble>(&state.value)) return trouble->text;
    if (const auto* failed = std::get_if<FolderState::Failed>(&state.value)) return failed->text;
    if (state.is<FolderState::ExtensionOff>()) return RoomError::extensionDisabled().message();
    if (state.is<FolderState::SwitchedOff>()) return "Switch it on with: vornhale-fileprovider --enable " + room.id;
    return std::nullopt;
}

std::string storageName(const AppConfig& config, const std::string& id) {
    const auto entry = config.provider(id);
    // Falls back to the id, so a status that names a storage the configuration does not hold still
    // gets a readable note.
    return entry ? entry->config.name : id;
}

std::string arrowed(const Transfer& transfer) {
    const char* arrow = transfer.direction == Transfer::Direction::up ? "\u2191" : "\u2193";
    return std::string(arrow) + " " + shown(transfer.name) + "  " + byteText(transfer.done) + " of " +
           byteText(transfer.total);
}

} // namespace

// Picks the colour of a state: bold while files or the folder are being worked on, dim while
// waiting, then good and warning. Whatever is not listed falls through to bad, so a new kind of
// state shows as bad until it gets a branch.
std::optional<Style> stateStyle(const FolderState& state) {
    using S = FolderState;
    if (state.is<S::Uploading>() || state.is<S::BringingBack>() || state.is<S::Importing>() ||
        state.is<S::Leaving>() || state.is<S::PuttingBack>())
        return Style::bold;
    if (state.is<S::Waiting>() || state.is<S::NetworkPaused>() || state.is<S::Starting>() ||
        state.is<S::Mounting>() || state.is<S::NotMounted>())
        return Style::dim;
    if (state.is<S::UpToDate>()) return Style::good;
    if (state.is<S::StorageTrouble>() || state.is<S::ExtensionOff>() || state.is<S::SwitchedOff>())
        return Style::warning;
    return Style::bad;
}

// Formats through ICU's default locale, so 1234567 reads 1,234,567 in US English. When ICU cannot
// create a formatter the plain digits are returned, and the caller needs no error path.
std::string groupedCount(std::int64_t count) {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(error));
    if (U_FAILURE(error) || !format) return std::to_string(count);
    icu::UnicodeString text;
    format->format(static_cast<int64_t>(count), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

void status(AppModel& model, const std::vector<std::string>& words) {
    if (!words.empty()) throw Failure("Usage: vornhale status", true);
    // Must come before the statuses and states are read below, or the table would show what was
    // known before the refresh.
    model.folderHealth().refresh(model);
    const AppConfig config = model.config();
    if (config.paused) {
        print(styled("Paused: no folder uploads or downloads until you resume.", Style::warning));
        print("");
    }
    if (config.rooms.empty()) {
        print("No folders yet. Add one with: vornhale folder add <name> <path>");
        return;
    }
    const auto statuses = model.statuses();
    Table table;
    table.columns = {
        {"FOLDER", false}, {"STATE", false}, {"ON THIS COMPUTER", true}, {"IN THE CLOUD", true}, {"FREED", true}};
    for (const auto& room : config.rooms) {
        const auto found = statuses.find(room.id);
        // Points into the local statuses map, so it stays valid for the whole loop; null means the
        // model has no status for this folder.
        const RoomStatus* status = found == statuses.end() ? nullptr : &found->second;
        const FolderState state = model.state(room);
        std::map<std::size_t, Style> styles = {{0, Style::bold}};
        if (const auto style = stateStyle(state)) styles[1] = *style;
        const RoomTotals totals = status ? status->totals : RoomTotals{};
        // With 2 GB local, 3 GB synced and 5 GB freed, the row shows 5 GB on this computer, 8 GB
        // in the cloud and 5 GB freed. Without a status the totals are default ones and figure
        // prints dashes.
        table.add({shown(room.name), state.statusText(), figure(status, totals.localBytes + totals.syncedBytes),
                   figure(status, totals.syncedBytes + totals.freedBytes), figure(status, totals.freedBytes)},
                  styles);
        if (const auto message = stateMessage(state, room)) table.note("  " + styled(shown(*message), Style::warning));
        // The state's message above needs no status, but the storage and transfer notes below read
        // from it.
        if (status == nullptr) continue;
        for (const auto& [id, provider] : status->providers) {
            if (provider.state == ProviderStatus::State::ready) continue;
            // The storage's own message is preferred, as it says more than the bare name of the
            // state.
            const std::string text = provider.message ? *provider.message : std::string(toString(provider.state));
            table.note("  " + styled(shown(storageName(config, id) + ": " + text), Style::warning));
        }
        // Transfers are listed only for a running folder; the storage notes above appear either
        // way.
        if (!model.isRunning(room.id)) continue;
        const auto& transfers = status->transfers;
        // At most five transfers are listed and the rest are counted: seven give five lines and
        // "and 2 more".
        for (std::size_t i = 0; i < transfers.size() && i < 5; ++i) {
            table.note("  " + styled(arrowed(transfers[i]), Style::dim));
        }
        if (transfers.size() >= 6) {
            table.note("  " + styled("and " + std::to_string(transfers.size() - 5) + " more", Style::dim));
        }
    }
    table.print();
    std::int64_t freed = 0;
    // Sums every status the model returned, whether or not a row above belongs to it.
    for (const auto& [id, status] : statuses) freed += status.totals.freedBytes;
    if (freed > 0) {
        print("");
        print(styled(byteText(freed), Style::bold) + " freed on this computer");
    }
    std::vector<std::string> previous;
    for (const auto& room : config.rooms) {
        if (runsPreviousBuild(model, room)) previous.push_back(room.name);
    }
    if (!previous.empty()) {
        print("");
        print(styled(shown("Still on the previous version of Vornhale: " + fmt::format("{}", fmt::join(previous, ", ")) + "."),
                     Style::warning));
        // With one such folder the command can be copied as it stands, its name quoted for the
        // shell; with several a placeholder is printed instead.
        print("Close the files open there, then: vornhale remount " +
              (previous.size() == 1 ? shown(shellQuoted(previous.front())) : std::string("<folder>")));
    }
}

void showFolder(AppModel& model, const std::vector<std::string>& words) {
    if (words.size() > 1) throw Failure("Usage: vornhale folder show <folder>", true);
    // A missing name is passed on as nullopt, which leaves it to lookUpFolder to choose a folder
    // or refuse.
    const RoomConfig room = lookUpFolder(model, words.empty() ? std::nullopt : std::optional(words.front()));
    model.folderHealth().refresh(model);
    printFolder(model, room);
}

void printFolder(AppModel& model, const RoomConfig& room) {
    const AppConfig config = model.config();
    const auto statuses = model.statuses();
    const auto found = statuses.find(room.id);
    const RoomStatus* status = found == statuses.end() ? nullptr : &found->second;
    print(styled(shown(room.name), Style::bold));
    printField("place", placeText(model, room));
    const FolderState state = model.state(room);
    const auto style = stateStyle(state);
    printField("state", style ? styled(state.statusText(), *style) : state.statusText());
    // The empty label places the message under the state as a continuation of that field.
    if (const auto message = stateMessage(state, room)) printField("", shown(*message));
    // Without a status the figures are left out altogether, so unknown amounts are not shown as
    // zero.
    if (status != nullptr) {
        const RoomTotals& totals = status->totals;
        printField("on this computer", byteText(totals.localBytes + totals.syncedBytes));
        printField("in the cloud", byteText(totals.syncedBytes + totals.freedBytes));
        printField("freed", byteText(totals.freedBytes));
        if (totals.pendingFiles > 0) {
            printField("to upload", byteText(totals.pendingBytes) + " in " +
                                        (totals.pendingFiles == 1 ? std::string("1 file")
                                                                  : groupedCount(totals.pendingFiles) + " files"));
        }
        printField("files", groupedCount(totals.files));
    }
    print("");
    if (room.providerIDs.empty()) {
        printField("storage", "none: nothing is uploaded and no space is freed");
    } else {
        for (std::size_t i = 0; i < room.providerIDs.size(); ++i) {
            const std::string& id = room.providerIDs[i];
            const auto entry = config.provider(id);
            // Numbers the storages from 1 in the folder's own order. An id the configuration does
            // not know is printed itself, in place of a name.
            std::string value = std::to_string(i + 1) + ". " +
                                (entry ? shown(entry->config.name) + (entry->enabled ? "" : " (not in use)") : shown(id));
            if (status != nullptr) {
                const auto provider = status->providers.find(id);
                if (provider != status->providers.end() && provider->second.storedBytes > 0)
                    value += ", holding " + byteText(provider->second.storedBytes);
            }
            printField(i == 0 ? "storage" : "", value);
        }
        // Placement says how files are spread over storages, so it is left out when there are
        // fewer than two.
        if (room.providerIDs.size() > 1) printField("placement", placementWord(room.placement));
    }
    printField("free-after", room.policy.frees ? daysText(room.policy.keepRecentDays) + " unused"
                                               : std::string("never: space is freed only by vornhale free"));
    printField("cleanup", room.policy.cleansUp ? "on" : "off");
    // Changed built-in rules are kind choices plus disabled rules: two choices and one disabled
    // rule print as 3.
    printField("rules", std::to_string(room.policy.rules.size()) + " of its own, " +
                            std::to_string(room.policy.kindChoices.size() + room.policy.disabledRules.size()) +
                            " of Vornhale's changed");
    printField("id", styled(shown(room.id), Style::dim));
}

// Describes where a folder is and how it is provided. A File Provider folder gets an arrow to its
// actual location only when that differs from the configured path; a FUSE folder gets its mount
// state, or "not mounted" when the model lists no mount.
std::string placeText(AppModel& model, const RoomConfig& room) {
    if (room.kind == MountKind::fileProvider) {
        std::string text = shown(room.path);
        const auto locations = model.locations();
        const auto location = locations.find(room.id);
        if (location != locations.end() && location->second.string() != room.path)
            text += " \u2192 " + shown(location->second.string());
        return text + "  (File Provider)";
    }
    const auto mounts = model.mounts();
    const auto mount = mounts.find(room.id);
    const std::string word = mount == mounts.end() ? "not mounted" : mountStateText(mount->second);
    return shown(room.path) + "  (FUSE, " + word + ")";
}

std::string daysText(double days) {
    if (days == 1) return "1 day";
    // Whole numbers print without a fraction, so 7.0 gives "7 days" and 0.5 gives "0.5 days". The
    // finite check and the bound come before the cast because converting a double outside the
    // range of int64 is undefined; such values take the last line.
    if (std::isfinite(days) && days == std::trunc(days) && std::fabs(days) < 9e15)
        return fmt::format("{} days", static_cast<std::int64_t>(days));
    return fmt::format("{} days", days); // the shortest text that reads back as the number
}

} // namespace vornhale::CommandLineInterface
