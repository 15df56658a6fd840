/*
 * Builds each RoomError from a kind, a payload that code can compare, and the sentence passed to
 * Error as its text. The constructor is private, so code outside the class gets a new error from
 * these factories. The payload counts in ==, while errors made without one are equal as soon as
 * their kinds match.
 */
#include "Vornhale/Model/RoomError.hpp"

#include <filesystem>

namespace vornhale {

RoomError RoomError::notEmpty(const std::string& path) {
    return RoomError(Kind::notEmpty, path,
                     path + " is not empty. Choose an empty folder, or hand the existing folder over to Vornhale.");
}

// The message is both payload and text, so callers pass the complete sentence.
RoomError RoomError::unsuitable(const std::string& message) { return RoomError(Kind::unsuitable, message, message); }

// The payload stays the bare reason: "timed out" reads "The folder could not be mounted: timed
// out", but payload() gives "timed out".
RoomError RoomError::mountFailed(const std::string& reason) {
    return RoomError(Kind::mountFailed, reason, "The folder could not be mounted: " + reason);
}

RoomError RoomError::needsDestination(const std::string& message) {
    return RoomError(Kind::needsDestination, message, message);
}

RoomError RoomError::needsParentAccess(const std::string& path) {
    std::filesystem::path place(path);
    if (!place.has_filename()) place = place.parent_path(); // a trailing "/" names the same folder
    // The payload keeps the path as given, so errors for "/data/Docs" and "/data/Docs/" both name
    // Docs and still compare unequal.
    return RoomError(Kind::needsParentAccess, path,
                     "Vornhale needs access to the folder that holds " + place.filename().string() +
                         " to put a link to the folder there.");
}

RoomError RoomError::differentDisk() {
    return RoomError(Kind::differentDisk, "",
                     "The folder is on a different disk than Vornhale's own files, and handing over across disks is "
                     "not supported yet.");
}

RoomError RoomError::fileProviderLocationDenied() {
    return RoomError(Kind::fileProviderLocationDenied, "",
                     "The system won\u2019t let File Provider replace this folder with a symbolic link.");
}

RoomError RoomError::extensionDisabled() {
    return RoomError(Kind::extensionDisabled, "",
                     "FUSE is not available: /dev/fuse cannot be opened. Install fuse3, or ask your administrator.");
}

RoomError RoomError::busy() {
    return RoomError(Kind::busy, "",
                     "The folder is in use. Close the files and apps that are using it, then try again.");
}

RoomError RoomError::beingRemoved() {
    return RoomError(Kind::beingRemoved, "",
                     "Vornhale is already stopping keeping this folder. Wait until that is done.");
}

} // namespace vornhale
