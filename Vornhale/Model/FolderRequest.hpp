#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/record/RoomTotals.hpp"
#include "platform/Iso8601.hpp"
#include "platform/Uuid.hpp"

namespace vornhale {

// One folder action asked of a folder's engine, from the moment its command is written until
// the model counts it as answered or gives it up.
struct FolderRequest {
    enum class Action { upload, free, download };

    Uuid id;
    Action action = Action::upload;
    std::string path; // relative to the folder; empty for the whole folder
    bool all = false; // free every uploaded file, small ones too; only ever true for free
    std::optional<RoomTotals> before; // the folder's totals when asked
    std::optional<std::filesystem::path> file; // the command file in the folder's inbox
    Date sent;
    std::optional<Date> handled; // when the command file was first found gone
    bool sawTransfers = false;   // a later status showed a transfer in the request's direction

    bool operator==(const FolderRequest&) const = default;
};

std::string_view toString(FolderRequest::Action action);

} // namespace vornhale
