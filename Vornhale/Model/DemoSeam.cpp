/*
 * Keeps the process-wide pointer to the installed demo object and gives the optional operations
 * neutral defaults. The pointer is atomic but not owning, so an installed object must outlive its
 * use.
 */
#include "Vornhale/Model/DemoSeam.hpp"

#include <atomic>

namespace vornhale {

namespace {

std::atomic<DemoSeam*> installedSeam{nullptr};

} // namespace

void DemoSeam::forgetPreviousBuild(const std::string&) {}

void DemoSeam::carryOut(const FolderRequest&, const std::string&, AppModel&) {}

void DemoSeam::testStorage(const std::string&, AppModel&, std::stop_token) {}

std::vector<CleanupItem> DemoSeam::cleanupItems(const std::string&) const { return {}; }

bool DemoSeam::isSwitchedOff(const std::string&) const { return false; }

DemoSeam* DemoSeam::installed() { return installedSeam.load(); }

void DemoSeam::install(DemoSeam* seam) { installedSeam.store(seam); }

bool DemoSeam::active() {
    // Loaded once, so the null check and the call see the same object.
    const DemoSeam* seam = installed();
    return seam != nullptr && seam->isActive();
}

} // namespace vornhale
