#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "Vornhale/Model/FolderRequest.hpp"
#include "Vornhale/Model/SuggestionScan.hpp"
#include "core/config/Cleanup.hpp"
#include "core/record/IndexedDirectoryEntry.hpp"

namespace vornhale {

class AppModel;

// What the model asks of demo mode, which lives in a library above it. Demo mode installs
// its one object here on first use; until then nothing is installed and demo mode is off.
// Demo mode holds the main thread of the model it fills for each call.
class DemoSeam {
public:
    virtual ~DemoSeam() = default;

    virtual bool isActive() const = 0;
    // Whether the made-up folder is shown as served by the previous build.
    virtual bool runsPreviousBuild(const std::string& id) const = 0;
    // The made-up folder's entries directly under `path`, in no particular order.
    virtual std::vector<IndexedDirectoryEntry> directoryEntries(const std::string& id, const std::string& path) const = 0;
    // The made-up outcome of a worth-keeping run, carrying `dismissed` over.
    virtual SuggestionScan suggestions(const std::vector<std::string>& dismissed) const = 0;

    // The model's demo-aware operations divert here. A seam without a world of its own has
    // nothing to act on: these do nothing and find nothing unless a world overrides them.

    // The folder no longer shows as served by the previous build.
    virtual void forgetPreviousBuild(const std::string& id);
    // Carries out a folder request's upload, free or download on the made-up folder.
    virtual void carryOut(const FolderRequest& request, const std::string& id, AppModel& model);
    // A made-up test of the storage: a wait that `stop` ends with OperationCancelled, then
    // the probe's speeds moved a little. Blocking; call it without holding the main thread.
    virtual void testStorage(const std::string& id, AppModel& model, std::stop_token stop);
    // The made-up folder's cleanup items that its own rules leave alone.
    virtual std::vector<CleanupItem> cleanupItems(const std::string& id) const;
    // Whether the made-up File Provider folder is shown as switched off in the system's settings.
    virtual bool isSwitchedOff(const std::string& id) const;

    // The installed demo object, or null.
    static DemoSeam* installed();
    static void install(DemoSeam* seam);
    // Demo mode is installed and on.
    static bool active();
};

} // namespace vornhale
