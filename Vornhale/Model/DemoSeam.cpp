#include "Vornhale/Model/DemoSeam.hpp"

#include <atomic>

namespace vornhale {

namespace {

std::atomic<DemoSeam*> installedSeam{nullptr};

} // namespace

DemoSeam* DemoSeam::installed() { return installedSeam.load(); }

void DemoSeam::install(DemoSeam* seam) { installedSeam.store(seam); }

bool DemoSeam::active() {
    const DemoSeam* seam = installed();
    return seam != nullptr && seam->isActive();
}

} // namespace vornhale
