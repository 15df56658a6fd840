/*
 * Asks for the folder that a stopping folder's files go to, and asks again when the answer lies
 * inside the kept folder. ask() opens the chooser and answered() either shows an alert whose
 * closing leads back to ask(), or ends the exchange by handing the result to the caller. A shared
 * flag lets late callbacks see that the object is gone.
 */
#include "Vornhale/Views/LeavingDestination.hpp"

#include <algorithm>

#include "Vornhale/CommandLine/FolderChooser.hpp"
#include "Vornhale/Views/InWindowAlert.hpp"

namespace vornhale::views {

namespace fs = std::filesystem;

namespace {

// Absolute and lexically normal, without a trailing separator.
fs::path standardised(const fs::path& path) {
    std::error_code error;
    fs::path made = fs::absolute(path, error).lexically_normal();
    if (error) made = path.lexically_normal();
    // A trailing separator leaves an empty file name: "/a/b/" becomes "/a/b", while the root stays
    // as it is.
    if (!made.has_filename() && made.has_parent_path() && made != made.root_path()) made = made.parent_path();
    return made;
}

fs::path resolved(const fs::path& path) {
    std::error_code error;
    // Links are resolved in the part of the path that exists; the rest is kept as written.
    const fs::path made = fs::weakly_canonical(standardised(path), error);
    return error ? standardised(path) : standardised(made);
}

// Strictly below `folder`, component by component: "/a/bc" is not inside "/a/b".
bool strictlyInside(const fs::path& path, const fs::path& folder) {
    // For the folder "/a/b", "/a/b/c" uses up the folder and has "c" left, so it is inside.
    // "/a/bc" differs at the second name, and "/a/b" itself has nothing left.
    const auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end() && at != path.end();
}

} // namespace

bool liesInsideFolder(const fs::path& chosen, const fs::path& place) {
    const fs::path chosenPlain = standardised(chosen);
    const fs::path chosenResolved = resolved(chosen);
    const fs::path placePlain = standardised(place);
    const fs::path placeResolved = resolved(place);
    // The folder itself, reached by any name, is its old place: accepted.
    if (chosenResolved == placeResolved) return false;
    // The last comparison catches links that lead out: if "/k/out" points to "/other", the
    // resolved path is outside "/k", but the written one is inside.
    return strictlyInside(chosenResolved, placeResolved) || strictlyInside(chosenResolved, placePlain) ||
           strictlyInside(chosenPlain, placePlain);
}

LeavingDestinationChoice::LeavingDestinationChoice(QWidget& over, const RoomConfig& room, Chosen chosen)
    : over_(&over), room_(room), chosen_(std::move(chosen)) {
    ask();
}

// The chooser's and the alert's callbacks hold copies of this flag; the alert belongs to the
// window and can outlive this object.
LeavingDestinationChoice::~LeavingDestinationChoice() { *alive_ = false; }

QString LeavingDestinationChoice::message(const RoomConfig& room) {
    return QStringLiteral("Choose the folder that %1’s files are moved into. Choose its old place to put them back there.")
        .arg(QString::fromStdString(room.name));
}

QString LeavingDestinationChoice::alertMessage(const RoomConfig& room) {
    return QStringLiteral("Choose a folder outside “%1”").arg(QString::fromStdString(room.name));
}

QString LeavingDestinationChoice::alertText(const RoomConfig& room) {
    return QStringLiteral("The files can go back to “%1” itself, or to a folder elsewhere, but not into a folder inside it.")
        .arg(QString::fromStdString(room.name));
}

fs::path LeavingDestinationChoice::startFolder(const RoomConfig& room) {
    // Standardising first matters: the parent of "/a/b/" would otherwise be "/a/b".
    return standardised(room.path).parent_path();
}

void LeavingDestinationChoice::ask() {
    panel_ = std::make_unique<CommandLineInterface::FolderChoice>(
        startFolder(room_), message(room_).toStdString(), "Choose",
        [this, alive = alive_](std::optional<fs::path> folder) {
            if (*alive) answered(std::move(folder));
        });
}

void LeavingDestinationChoice::answered(std::optional<fs::path> folder) {
    if (folder && liesInsideFolder(*folder, room_.path) && over_) {
        InWindowAlert::show(*over_, alertMessage(room_), alertText(room_), [this, alive = alive_] {
            if (*alive) ask();
        });
        return;
    }
    done_ = true;
    // Moved to a local, the callback survives the destruction of this object during the call and
    // cannot run a second time.
    auto chosen = std::move(chosen_);
    chosen_ = nullptr;
    // The caller may let this object go from within.
    if (chosen) chosen(std::move(folder));
}

} // namespace vornhale::views
