#pragma once

#include <string>
#include <string_view>

#include "platform/Error.hpp"

namespace vornhale::fp {

// Items are named by text; three names are the framework's own.
using ItemIdentifier = std::string;

inline const ItemIdentifier rootContainerItemIdentifier = "root";
inline const ItemIdentifier trashContainerItemIdentifier = "trash";
inline const ItemIdentifier workingSetItemIdentifier = "working-set";

// Pages and sync anchors are the extension's own bytes; two pages are the framework's.
using Page = Bytes;
using SyncAnchor = Bytes;

inline Page initialPageSortedByName() { return Page{'i', 'n', 'i', 't', 'i', 'a', 'l', '-', 'b', 'y', '-', 'n', 'a', 'm', 'e'}; }
inline Page initialPageSortedByDate() { return Page{'i', 'n', 'i', 't', 'i', 'a', 'l', '-', 'b', 'y', '-', 'd', 'a', 't', 'e'}; }

} // namespace vornhale::fp
