#pragma once

#include <filesystem>

namespace vornhale {

namespace fs = std::filesystem;

// Names every file and directory inside the directory of one kept folder.
struct RoomLayout {
    fs::path root;

    explicit RoomLayout(fs::path root) : root(std::move(root)) {}

    fs::path tree() const { return root / "tree"; }
    fs::path database() const { return root / "state.sqlite"; }
    fs::path staging() const { return root / "staging"; }
    fs::path packCache() const { return root / "packs"; }
    fs::path status() const { return root / "status.json"; }
    fs::path inbox() const { return root / "inbox"; }
    fs::path stash() const { return root / "stash"; }
    // Content being taken into the stash; emptied whenever the folder is opened again.
    fs::path stashIncoming() const { return root / "stash" / "incoming"; }
    fs::path retiring() const { return root / "retiring.json"; }
    fs::path importing() const { return root / "importing.json"; }
    fs::path rescue() const { return root / "rescue"; }
    fs::path putBack() const { return root / "put-back"; }

    bool operator==(const RoomLayout&) const = default;
};

} // namespace vornhale
