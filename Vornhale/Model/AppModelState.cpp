// The state shown for a kept folder, from what the model holds; nothing here reads a file.
#include <algorithm>

#include "Vornhale/Model/AppModel.hpp"

namespace vornhale {

// Reduces what the model knows about a folder to the one state to show. The conditions are tried
// in turn and the first match wins, so their order is their priority: leaving and mount trouble
// come before a pause, a pause before engine and storage errors, and transfers come last. Moving a
// test changes what people see and also which requests folderUnavailableReason turns away.
FolderState AppModel::state(const RoomConfig& room) const {
    // bytesLeftToBringBack takes main_ again below, so this mutex must allow the same thread to
    // lock it twice.
    std::lock_guard main(main_);
    const std::string& id = room.id;
    const bool fskit = room.kind == MountKind::fskit;

    if (room.leaving && finishing_.count(id)) {
        const auto progress = leavingProgress_.find(id);
        std::optional<std::string> step;
        // The step stays empty unless the progress has a short text, even though the text shown is
        // the longer status text.
        if (progress != leavingProgress_.end() && progress->second.shortText) step = progress->second.statusText();
        return {FolderState::PuttingBack{step}};
    }
    if (!fskit && health_.switchedOff().count(id)) return {FolderState::SwitchedOff{}};
    if (fskit) {
        // A mounted folder, or one with no mount entry yet, matches none of these and goes on to
        // the checks below.
        if (const auto mount = mounts_.find(id); mount != mounts_.end()) {
            const MountState& m = mount->second;
            if (m.is<MountState::Unmounted>()) return {FolderState::NotMounted{}};
            if (m.is<MountState::Mounting>()) return {FolderState::Mounting{}};
            if (m.is<MountState::ExtensionDisabled>()) return {FolderState::ExtensionOff{}};
            if (const auto* failed = std::get_if<MountState::Failed>(&m.value)) return {FolderState::Failed{failed->message}};
        }
    }
    if (room.leaving) return {FolderState::Leaving{bytesLeftToBringBack(room), config_.paused}};

    const auto found = statuses_.find(id);
    const RoomStatus* status = found != statuses_.end() ? &found->second : nullptr;
    if (!fskit) {
        if (const auto note = imports_.find(id); note != imports_.end()) {
            const std::int64_t total = note->second.files;
            // Capped at the note's total, as the status may count more files: with 500 in the note
            // and 620 in the status it shows 500 of 500, and without a status 0 of 500.
            return {FolderState::Importing{std::min(total, status ? status->totals.files : 0), total}};
        }
    }
    if (config_.paused) return {FolderState::NetworkPaused{}};
    // Covers both a folder without a status and an engine still on its first read;
    // folderUnavailableReason looks at the status again to tell them apart.
    if (!status || status->starting) return {FolderState::Starting{}};
    if (status->lastError && !status->lastError->empty()) return {FolderState::Failed{*status->lastError}};
    for (const auto& providerID : room.providerIDs) {
        const auto entry = config_.provider(providerID);
        if (!entry) continue;
        const auto provider = status->providers.find(providerID);
        if (provider == status->providers.end()) continue;
        if (provider->second.state == ProviderStatus::State::needsAttention)
            return {FolderState::StorageTrouble{entry->config.name + " needs attention"}};
    }
    const bool running = runningAt(id);
    // Only an fskit folder needs a running engine from here on. Others carry on with their last
    // status.
    if (fskit && !running) return {FolderState::Starting{}};

    const RoomTotals& totals = status->totals;
    const std::vector<Transfer> none;
    // Transfers in the status of an engine that no longer runs are left out, so they don't show as
    // under way.
    const std::vector<Transfer>& transfers = running ? status->transfers : none;
    std::int64_t uploads = 0;
    std::int64_t remaining = 0;
    for (const auto& transfer : transfers) {
        if (transfer.direction != Transfer::Direction::up) continue;
        ++uploads;
        // A transfer that reports more done than its total adds zero instead of lowering the sum.
        remaining += std::max<std::int64_t>(0, transfer.total - transfer.done);
    }
    if (uploads > 0)
        return {FolderState::Uploading{std::max(totals.pendingFiles, uploads), std::max(totals.pendingBytes, remaining)}};
    // No uploads were counted, so whatever transfers remain go the other way.
    if (!transfers.empty()) return {FolderState::BringingBack{static_cast<std::int64_t>(transfers.size())}};
    if (totals.pendingFiles > 0) return {FolderState::Waiting{totals.pendingFiles}};
    return {FolderState::UpToDate{}};
}

// Takes the best source at hand: for a File Provider folder the count kept for its leaving, then
// the status's freed bytes, then the figure stored when leaving was recorded in the configuration,
// and otherwise 0.
std::int64_t AppModel::bytesLeftToBringBack(const RoomConfig& room) const {
    std::lock_guard main(main_);
    const auto status = statuses_.find(room.id);
    if (room.kind == MountKind::fileProvider) {
        if (const auto count = leavingCounts_.find(room.id); count != leavingCounts_.end())
            return count->second.remaining(status != statuses_.end() ? std::optional(status->second) : std::nullopt);
    }
    if (status != statuses_.end()) return status->second.totals.freedBytes;
    return room.leaving ? room.leaving->freedBytes : 0;
}

} // namespace vornhale
