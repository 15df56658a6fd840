#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/config/RoomLayout.hpp"
#include "platform/Error.hpp"

namespace vornhale {

class Notifications;

// One request to a folder's engine from the application or the command line. It travels as
// a small JSON file in the folder's inbox, and a notification named after the folder asks
// the process serving it to look.
struct RoomCommand {
    enum class Operation { free, fetch, uploadNow, reconcile, cleaned };

    // Values of `detail` the engine reads.
    static constexpr std::string_view allDetail = "all";         // with free: small files too
    static constexpr std::string_view leavingDetail = "leaving"; // with fetch: tied to giving the folder back

    // Commands whose files are not a command's content are never longer than this.
    static constexpr std::int64_t largestFile = 65536;

    Operation operation = Operation::reconcile;
    std::string path; // relative to the folder; for free and fetch "" is the whole folder
    std::optional<std::string> detail;
    std::optional<std::int64_t> bytes; // with cleaned: what the deleted folder held

    RoomCommand(Operation operation, std::string path, std::optional<std::string> detail = std::nullopt,
                std::optional<std::int64_t> bytes = std::nullopt);

    // "app.kelvo.vornhale.room." + the folder's id.
    static std::string notificationName(std::string_view room);

    // Writes the command into the folder's inbox (made with mode 0700 when missing) and posts
    // the folder's notification; gives the file's location. The file is written beside the
    // inbox and renamed in, so the engine never sees part of it. Throws Error for a path
    // that is not folder-relative or a folder id that cannot name a notification (nothing is
    // written then), PosixError when the inbox or the file cannot be written (nothing is
    // posted then) or the notification cannot be posted.
    std::filesystem::path send(const RoomLayout& layout, const std::string& room) const;
    std::filesystem::path send(const RoomLayout& layout, const std::string& room,
                               const Notifications& notifications) const;

    // "<ms since 1970>-<UPPER-CASE UUID>.json": names sort by sending time.
    static std::string fileName();

    // The compact object form: "operation", "path", and "detail" and "bytes" only when present.
    nlohmann::json toJson() const;
    std::string encoded() const;
    // Nothing unless the text is such an object with a known operation and a folder-relative
    // path; other keys are ignored.
    static std::optional<RoomCommand> decode(std::string_view text);

    // "" or "/"-separated parts, none empty, "." or "..", without NUL.
    static bool isFolderPath(std::string_view path);

    bool operator==(const RoomCommand&) const = default;
};

std::string_view toString(RoomCommand::Operation operation);
std::optional<RoomCommand::Operation> roomCommandOperationFromString(std::string_view text);

} // namespace vornhale
