/*
 * Turns a request to a folder's engine into a JSON file in that folder's inbox and reads such text
 * back. send() checks the path and folder id, encodes, makes the inbox, places the file and only
 * then posts the notification, so whoever is woken can already find the command. decode() applies
 * the same path rule as send(), because text in the inbox need not have been written by it. The
 * texts of the operations come from one table that serves both directions.
 */
#include "core/engine/RoomCommand.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"
#include "platform/Notifications.hpp"
#include "platform/Uuid.hpp"
#include "storage/JsonFields.hpp"

namespace vornhale {

namespace {

// The size is fixed in the type: a new operation needs both a row and a larger count, or
// toString() will give it the fallback text.
constexpr std::array<std::pair<RoomCommand::Operation, std::string_view>, 5> operationTexts = {{
    {RoomCommand::Operation::free, "free"},
    {RoomCommand::Operation::fetch, "fetch"},
    {RoomCommand::Operation::uploadNow, "uploadNow"},
    {RoomCommand::Operation::reconcile, "reconcile"},
    {RoomCommand::Operation::cleaned, "cleaned"},
}};

// The inbox is the engine's alone to read: nobody else may drop or read commands there.
void makeInbox(const fs::path& inbox) {
    files::makeDirectories(inbox.parent_path(), 0700);
    // Making it first and looking only on EEXIST leaves no gap between a check and the creation.
    if (::mkdir(inbox.c_str(), 0700) == 0) return;
    if (errno != EEXIST) throwErrno("mkdir " + inbox.string());
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the inbox's place fails the directory
    // test below with ENOTDIR, even when it leads to a directory.
    if (::lstat(inbox.c_str(), &st) != 0) throwErrno("lstat " + inbox.string());
    if (!S_ISDIR(st.st_mode)) throw PosixError("mkdir " + inbox.string(), ENOTDIR);
    // An inbox of this user that others can enter is narrowed, for example from 0755 to 0700.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(inbox.c_str(), 0700) != 0)
        throwErrno("chmod " + inbox.string());
}

// Written whole and synced beside the inbox, then renamed in: a reader of the inbox sees
// either no file or all of it.
void placeInInbox(const fs::path& inbox, const std::string& name, const std::string& content) {
    // The temporary file lies in the parent folder, where a reader listing the inbox does not meet
    // it, yet near enough for a plain rename.
    const fs::path temp = inbox.parent_path() / (".command-" + Uuid::random().upperText() + ".tmp");
    const fs::path target = inbox / name;
    try {
        files::Fd fd = files::openFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        files::writeAll(fd.get(), content.data(), content.size());
        // Without this sync before the rename, a crash could leave the final name on a file whose
        // content never reached the disk.
        if (::fsync(fd.get()) != 0) throwErrno("fsync " + temp.string());
        fd.reset();
        if (::rename(temp.c_str(), target.c_str()) != 0) throwErrno("rename " + target.string());
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The rename changes the directory, not the file, so the new name needs a sync of its own to
    // outlast a crash.
    files::syncDirectory(inbox);
}

} // namespace

std::string_view toString(RoomCommand::Operation operation) {
    for (const auto& [op, text] : operationTexts)
        if (op == operation) return text;
    // Reached only by a value without a row in the table.
    return "reconcile";
}

std::optional<RoomCommand::Operation> roomCommandOperationFromString(std::string_view text) {
    for (const auto& [op, name] : operationTexts)
        if (name == text) return op;
    return std::nullopt;
}

RoomCommand::RoomCommand(Operation operation, std::string path, std::optional<std::string> detail,
                         std::optional<std::int64_t> bytes)
    : operation(operation), path(std::move(path)), detail(std::move(detail)), bytes(bytes) {}

std::string RoomCommand::notificationName(std::string_view room) {
    return "app.kelvo.vornhale.room." + std::string(room);
}

bool RoomCommand::isFolderPath(std::string_view path) {
    if (path.empty()) return true;
    // The system's file calls end a path at the first NUL, so what was checked here and what they
    // opened could differ.
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // For the last part slash is npos and the count becomes huge, which substr cuts to the end
        // of the text. "a/b" passes, while "/a", "a//b" and "a/" each yield an empty part and
        // fail.
        const std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string RoomCommand::fileName() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The milliseconds have 13 digits until the year 2286, so sorting as text is sorting by time.
    // Two commands of the same millisecond are told apart by the UUID, in no particular order.
    return std::to_string(ms.count()) + "-" + Uuid::random().upperText() + ".json";
}

nlohmann::json RoomCommand::toJson() const {
    nlohmann::json object = {{"operation", std::string(toString(operation))}, {"path", path}};
    if (detail) object["detail"] = *detail;
    if (bytes) object["bytes"] = *bytes;
    return object;
}

std::string RoomCommand::encoded() const { return toJson().dump(); }

std::optional<RoomCommand> RoomCommand::decode(std::string_view text) {
    // With exceptions turned off, malformed text comes back as a discarded value instead of being
    // thrown.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    try {
        const auto operation = roomCommandOperationFromString(json::requireString(value, "operation"));
        std::string path = json::requireString(value, "path");
        // The path comes from outside the engine and names places in the folder.
        if (!operation || !isFolderPath(path)) return std::nullopt;
        return RoomCommand(*operation, std::move(path), json::optionalString(value, "detail"),
                           json::optionalInt64(value, "bytes"));
    } catch (const JsonFormatError&) {
        return std::nullopt;
    }
}

fs::path RoomCommand::send(const RoomLayout& layout, const std::string& room) const {
    return send(layout, room, Notifications(VornhalePaths::notifyURL()));
}

fs::path RoomCommand::send(const RoomLayout& layout, const std::string& room,
                           const Notifications& notifications) const {
    // Both checks precede any writing, so a refused command leaves no inbox and no file behind.
    if (!isFolderPath(path)) throw Error("\"" + path + "\" is not a path inside the folder.");
    if (!VornhalePaths::isPathSegment(room)) throw Error("\"" + room + "\" is not a folder's id.");
    // Encoded before the inbox is touched: dump() throws for text that is not valid UTF-8, and
    // then nothing has been created yet.
    const std::string content = encoded();
    const fs::path inbox = layout.inbox();
    makeInbox(inbox);
    const std::string name = fileName();
    placeInInbox(inbox, name, content);
    // If posting throws, the command stays in the inbox and can still be found there.
    notifications.post(notificationName(room));
    return inbox / name;
}

} // namespace vornhale
