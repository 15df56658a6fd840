/*
 * Holds a fixed file name and the text that goes with it, as compile-time constants that need no
 * instance.
 */
#pragma once

#include <string_view>

namespace vornhale {

// The note left at the top of every storage a kept folder uses, beside the folders'
// storage roots, for whoever browses the storage.
struct StorageNote {
    // A bare name without a folder part, which puts the note at the top level.
    static constexpr std::string_view key = "README.md";
    // The adjacent literals join into one string, so each line needs its own \n. The text
    // describes names and layout to users, such as the `~` suffix, `.pack.zip` and
    // `.vornhale-state.sqlite`; a change to any of these has to be repeated here.
    static constexpr std::string_view text =
        "# Vornhale\n"
        "\n"
        "The folders here hold files that Vornhale, an app on a computer, stored to free space\n"
        "on that computer. Each folder here belongs to one folder on the computer and is named\n"
        "after it.\n"
        "\n"
        "- Files keep their paths and names as far as this storage allows. Where a name is\n"
        "  taken or does not fit, a `~` and a few letters and digits are added to it.\n"
        "- Small files are stored together in `.pack.zip` archives beside the folder they\n"
        "  come from. Unpacked where it lies, an archive puts its files back in place.\n"
        "- The names here can be out of date: a file renamed or moved on the computer stays\n"
        "  where it was stored. Vornhale's record, not this layout, says where each file's\n"
        "  content is; each folder here holds a copy of it, `.vornhale-state.sqlite`.\n"
        "- Do not change, move or delete anything here: Vornhale may need it to bring a file\n"
        "  back to the computer. To stop using this storage, remove it, or the folder, in\n"
        "  Vornhale.\n";
};

} // namespace vornhale
