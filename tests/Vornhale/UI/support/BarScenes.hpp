#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

namespace vornhale::ui::test {

// A scene's options from the command line, by name without the dashes ("usage" → "1,0,2,3").
using SceneOptions = std::map<std::string, std::string>;

// The bars', marks' and icons' scenes: usage-bar, usage-details, bar-fill-hatched, progress-line,
// status-mark-<state>, tuvell-18, tuvell-14, menubar-idle, -active, -paused and -frame-<i>.
std::vector<std::string> barSceneNames();
// None for a name that is not one of them; throws std::invalid_argument for a bad option.
std::unique_ptr<QWidget> barScene(const std::string& name, const SceneOptions& options);

// The FolderState case names in the enumeration's order, and a state of each with the
// gallery's payloads (3 files, 2,500,000 bytes, "Disk full").
std::vector<std::string> folderStateNames();

} // namespace vornhale::ui::test
