#pragma once

#include <string>
#include <vector>

#include "Vornhale/Model/SuggestionScan.hpp"
#include "core/record/IndexedDirectoryEntry.hpp"

namespace vornhale {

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

    // The installed demo object, or null.
    static DemoSeam* installed();
    static void install(DemoSeam* seam);
    // Demo mode is installed and on.
    static bool active();
};

} // namespace vornhale
