// Freeing the local content of uploaded files nothing has used for the keep window; the
// frees themselves are the freer's (Freer.cpp).
#include "core/engine/RoomEngine.hpp"

#include <algorithm>
#include <limits>

namespace vornhale {

namespace {

constexpr std::int64_t pageSize = 256;
constexpr std::size_t sliceSize = 256;

// Overflow is held at the end of the range it passed: a positive b can only run below the minimum,
// a negative one only above the maximum. So 5 minus the smallest value gives the largest.
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_sub_overflow(a, b, &result)) return b > 0 ? std::numeric_limits<std::int64_t>::min() : INT64_MAX;
    return result;
}

} // namespace

void RoomEngine::freeAged(std::stop_token stop) {
    try {
        const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });
        if (!evaluator.policy().frees) return;
        // Both early returns come before the run is claimed below, so a pause uses up neither the
        // interval nor a pending agedFreeWanted.
        if (withRuntime([](Runtime& r) { return r.networkPaused; })) return;

        const std::int64_t now = options_.clock();
        const std::size_t batch = static_cast<std::size_t>(std::max(64, host_->freeConcurrency()));
        // Checks and claims the run in one withRuntime call. The time is set before the scan, so a
        // scan that fails also waits out the interval, unless agedFreeWanted is set again.
        const bool due = withRuntime([&](Runtime& r) {
            if (!r.agedFreeWanted && saturatingSubtract(now, r.lastAgedFree) < options_.agedFreeInterval) return false;
            r.agedFreeWanted = false;
            r.lastAgedFree = now;
            return true;
        });
        if (!due) return;

        const std::int64_t cutoff = saturatingSubtract(now, evaluator.keepWindow());
        const std::int64_t refusalsChecked = options_.clock();
        // Drops refusals that have run out and returns a copy, so the scan below compares against
        // one fixed set.
        const auto refused = withRuntime([&](Runtime& r) {
            std::erase_if(r.freeRefused, [&](const auto& entry) { return entry.second.until <= refusalsChecked; });
            return r.freeRefused;
        });

        std::vector<FileRecord> list;
        // Hands the list to free() in slices and looks for a pause before each: 600 records go as
        // 256, 256 and 88. On a pause the rest is dropped from the list, not freed.
        auto freeList = [&] {
            for (std::size_t start = 0; start < list.size(); start += sliceSize) {
                if (withRuntime([](Runtime& r) { return r.networkPaused; })) break;
                const auto end = list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), start + sliceSize));
                free(std::vector<FileRecord>(list.begin() + static_cast<std::ptrdiff_t>(start), end));
            }
            list.clear();
        };

        // Keyset paging in (used, id) order, longest unused first. The cursor moves to what
        // the page itself read, so a use recorded meanwhile cannot make the scan skip rows.
        std::int64_t lastUsed = std::numeric_limits<std::int64_t>::min();
        std::int64_t lastID = std::numeric_limits<std::int64_t>::min();
        while (!stop.stop_requested()) {
            std::vector<std::pair<std::uint64_t, std::int64_t>> page;
            try {
                page = store_->agedSyncedFiles(cutoff, lastUsed, lastID, pageSize);
            } catch (const std::exception& e) {
                log_.error("could not read the files to free: {}", e.what());
                break;
            }
            bool moved = false;
            for (const auto& [id, used] : page) {
                lastUsed = used;
                lastID = static_cast<std::int64_t>(id);
                moved = true;
                std::optional<FileRecord> record;
                // The cursor has already passed this row, so a failed read skips one file and not
                // the page.
                try {
                    record = store_->file(id);
                } catch (const std::exception&) {
                    continue;
                }
                // The page gives only id and time of use; the state is judged on the record as it
                // is now.
                if (!record || record->state != FileState::synced) continue;
                // A refusal counts only for the mtime it was made at; a file modified since is
                // tried again.
                if (const auto it = refused.find(id); it != refused.end() && it->second.mtime == record->mtime)
                    continue;
                if (!evaluator.mayFree(facts(*record), now)) continue;
                list.push_back(std::move(*record));
                if (list.size() >= batch) freeList();
            }
            // A page the cursor cannot pass would come back for ever.
            if (static_cast<std::int64_t>(page.size()) < pageSize || !moved) break;
        }
        // Frees the last, partly filled batch, also after a stop request or a failed page read.
        freeList();
    } catch (const std::exception& e) {
        log_.error("could not free aged files: {}", e.what());
    }
}

} // namespace vornhale
