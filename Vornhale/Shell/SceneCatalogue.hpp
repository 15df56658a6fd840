#pragma once

#include <functional>
#include <string>

#include "Vornhale/Shell/SectionViews.hpp"

class QWidget;

namespace vornhale::shell {

// The fixed, ordered list of windows, sheets and panels the stage pictures, over the demo world
// that it changes in memory between groups of scenes: plain, attention, plain with two long
// names, no folders, and no folders and no storages.
class SceneCatalogue {
public:
    // Given each scene's name and its new view (which it takes), as soon as the view is built.
    using Render = std::function<void(const std::string& name, QWidget* view)>;

    static constexpr int sceneCount = 43;
    static constexpr const char* longFolderName = "Client deliverables and reference footage";
    static constexpr const char* longFolderPlace = "/Documents/Work/Clients/Northwind/Deliverables and reference footage";
    static constexpr const char* longStorageName = "Synology in the hallway cupboard";

    // Offers every scene in order. "new-folder-found" is left out while there is no suggestion;
    // "cleanup", "folder-rules", "stop-keeping" and "add-storage-result" are left out together
    // unless "demo-projects" and "demo-nas" exist and the storage has stored measurements. The
    // first failure of `render` ends the catalogue and passes on unchanged. It leaves demo mode
    // on with no folders and no storages.
    static void offer(const SectionViews& views, const Render& render);
};

} // namespace vornhale::shell
