#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Vornhale/Model/ProgressStep.hpp"
#include "core/config/AppConfig.hpp"

namespace vornhale {

// Giving a folder kept on a volume back as an ordinary folder: its freed files fetched back,
// every file checked against its stored hash, its tree put at its place (or into a chosen
// destination), then its copies at the storages and its directory in the container removed.

// The step shown while the files on this Mac are checked.
ProgressStep checkingFilesStep(std::int64_t done, std::int64_t total);

// Resolves the folder's bookmarks (its place under "<id>", its parent under "<id>/parent")
// into the process's table of held places; with `again` those held before are replaced.
// A bookmark that does not resolve is passed over. Never fails.
void holdParentAccess(const RoomConfig& room, bool again);
// The place held under `key`, if any.
std::optional<std::filesystem::path> heldAccess(const std::string& key);

// Drops the quarantine marks the folder's file system set on the files below `folder` and
// gives the files their own quarantine attribute back from its shadow. Never fails.
void handBackQuarantine(const std::filesystem::path& folder);

// The files below the folder at any depth; directories and ".DS_Store" do not count, and a
// folder that cannot be read gives 0.
std::int64_t countFiles(const std::filesystem::path& folder);

// The destination a stopping folder's bookmark leads to, stale or not; nothing without one
// or when it leads nowhere.
std::optional<std::filesystem::path> leavingDestination(const RoomConfig& room);

// Whether the place lies in the container, itself included (links followed as far as they
// exist): files put there would be removed with the folder's directory, or land among the
// other folders' own files.
bool insideContainer(const std::filesystem::path& place);

// Where the folder's files go: the destination when one is given, else the folder's place.
std::filesystem::path putBackTarget(const RoomConfig& room, const std::optional<std::filesystem::path>& destination);

// Whether an earlier put-back already moved the folder's files to the target place: its
// marker exists, or its tree is gone while a folder stands at the target.
bool filesArePutBack(const RoomConfig& room, const std::optional<std::filesystem::path>& destination);

// Gives the folder back; blocking, callable from any thread. `progress` is called one step
// at a time, on the calling thread or, while the files are checked, on the check's workers. A call cut short is simply made again. Throws RoomError busy (the folder
// is in use, or served by another process), unsuitable (files could not be brought back or
// do not match their copies) and needsDestination (the files cannot go to the target; the
// ones moved already stay there and nothing there is replaced; a target inside the container
// is refused before anything changes), and the error of opening
// the tree or building the engine unchanged.
void putBack(const RoomConfig& room, const std::vector<ProviderEntry>& providers,
             const std::optional<std::filesystem::path>& destination,
             const std::function<void(const ProgressStep&)>& progress);

} // namespace vornhale
