#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "core/config/AppConfig.hpp"

namespace vornhale::CommandLineInterface {
class FolderChoice;
}

namespace vornhale::views {

// Whether `chosen` lies inside the kept folder at `place`, the folder itself not counted:
// compared by whole components, with links resolved on both sides and, for a place that is
// itself a link, as written too. A link that leads into the folder lies inside it.
bool liesInsideFolder(const std::filesystem::path& chosen, const std::filesystem::path& place);

// Where a stopping folder's files go: the portal's chooser in the folder's parent, asked
// without waiting. A folder inside the kept folder brings up an alert in the window of `over`
// and then the chooser again; `chosen` runs once with the folder, or with none when the user
// cancels. Destroyed before that, nothing more is asked and nothing is told.
class LeavingDestinationChoice {
public:
    using Chosen = std::function<void(std::optional<std::filesystem::path> folder)>;
    LeavingDestinationChoice(QWidget& over, const RoomConfig& room, Chosen chosen);
    ~LeavingDestinationChoice();
    LeavingDestinationChoice(const LeavingDestinationChoice&) = delete;
    LeavingDestinationChoice& operator=(const LeavingDestinationChoice&) = delete;

    // The chooser's message and the alert's texts for the folder.
    static QString message(const RoomConfig& room);
    static QString alertMessage(const RoomConfig& room);
    static QString alertText(const RoomConfig& room);
    // The folder the chooser opens in: the kept folder's parent.
    static std::filesystem::path startFolder(const RoomConfig& room);

    bool isDone() const { return done_; }

private:
    void ask();
    void answered(std::optional<std::filesystem::path> folder);

    QPointer<QWidget> over_;
    RoomConfig room_;
    Chosen chosen_;
    std::unique_ptr<CommandLineInterface::FolderChoice> panel_;
    bool done_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vornhale::views
