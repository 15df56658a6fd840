/*
 * Turns a folder's state into a state plus a fraction for a bar or ring. The state picks the
 * source of the fraction: the upload run, the last status's transfers, the import counts, the
 * bytes left while leaving, or the put-back step. Waiting and up-to-date folders become "bringing
 * back" while a download of the whole folder is requested.
 */
#include "Vornhale/Model/FolderActivity.hpp"

#include <algorithm>

#include "Vornhale/Model/AppModel.hpp"

namespace vornhale {

namespace {

// Over every transfer of the last status, up and down, running or not.
double transferProgress(const std::optional<RoomStatus>& status) {
    std::int64_t total = 0;
    std::int64_t done = 0;
    if (status) {
        for (const Transfer& t : status->transfers) {
            total += t.total;
            // Caps a transfer at its own size, so 50 of 100 and 120 of 100 give 150 / 200 = 0.75.
            done += std::min(t.done, t.total);
        }
    }
    return total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
}

bool downloadsWholeFolder(const AppModel& model, const RoomConfig& room) {
    const auto requests = model.requests();
    const auto found = requests.find(room.id);
    if (found == requests.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [](const FolderRequest& r) {
        // An empty path means the whole folder; a request for one subfolder does not count.
        return r.action == FolderRequest::Action::download && r.path.empty();
    });
}

} // namespace

FolderActivity activity(const AppModel& model, const RoomConfig& room) {
    const FolderState state = model.state(room);
    const auto statuses = model.statuses();
    const auto found = statuses.find(room.id);
    const std::optional<RoomStatus> status =
        found == statuses.end() ? std::nullopt : std::optional<RoomStatus>(found->second);

    if (state.is<FolderState::Uploading>()) {
        const auto runs = model.uploadRuns();
        const auto run = runs.find(room.id);
        // Without a run to measure against, the transfers of the last status stand in.
        if (run == runs.end()) return {state, transferProgress(status)};
        const UploadRun& r = run->second;
        if (r.total <= 0) return {state, 0.0};
        return {state, static_cast<double>(r.total - r.left) / static_cast<double>(r.total)};
    }
    if (state.is<FolderState::BringingBack>()) return {state, transferProgress(status)};
    if (state.is<FolderState::Waiting>() || state.is<FolderState::UpToDate>()) {
        if (!downloadsWholeFolder(model, room)) return {state, std::nullopt};
        const std::int64_t freed = status ? status->totals.freedFiles : 0;
        // At least 1, so a missing status or a count of 0 still reads as one file coming back.
        return {FolderState{FolderState::BringingBack{std::max<std::int64_t>(1, freed)}}, 0.0};
    }
    if (const auto* importing = std::get_if<FolderState::Importing>(&state.value)) {
        if (importing->total <= 0) return {state, std::nullopt};
        return {state, static_cast<double>(importing->done) / static_cast<double>(importing->total)};
    }
    if (const auto* leaving = std::get_if<FolderState::Leaving>(&state.value)) {
        // Taking the larger value keeps the fraction from going negative: 1000 freed and 250 left
        // give 0.75, while 1200 left give 0.
        const std::int64_t whole = room.leaving ? std::max(leaving->left, room.leaving->freedBytes) : leaving->left;
        if (whole <= 0) return {state, 1.0};
        return {state, static_cast<double>(whole - leaving->left) / static_cast<double>(whole)};
    }
    if (state.is<FolderState::PuttingBack>()) {
        const auto steps = model.leavingProgress();
        const auto step = steps.find(room.id);
        if (step == steps.end()) return {state, std::nullopt};
        return {state, step->second.fraction};
    }
    return {state, std::nullopt};
}

} // namespace vornhale
