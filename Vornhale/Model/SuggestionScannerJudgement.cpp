// What the scanner decides about folders: the constant sets, which folders are regenerable,
// the roll-up of totals and the choice of suggestions.
#include <algorithm>

#include "Vornhale/Model/SuggestionScanner.hpp"
#include "core/config/Cleanup.hpp"
#include "core/config/RoomPolicy.hpp"

namespace vornhale {

// Begins at the distant past so that the std::max in rollUp leaves the other time standing when
// there are no files below this folder.
SuggestionScanner::Deep::Deep() : changed(distantPast()) {}
SuggestionScanner::Node::Node() : lastChanged(distantPast()) {}

// A deque does not move its elements when it grows at the end, so the pointers handed out stay
// valid. A spare node is overwritten with a fresh one first, or totals and children from its last
// use would carry over into the new folder.
SuggestionScanner::Node* SuggestionScanner::Arena::make() {
    if (spare_.empty()) return &nodes_.emplace_back();
    Node* node = spare_.back();
    spare_.pop_back();
    *node = Node();
    return node;
}

// The node stays in the deque, and the one returned last is reused first. The caller must hold no
// pointer to it, as a later make wipes it.
void SuggestionScanner::Arena::recycle(Node* node) { spare_.push_back(node); }

// BinaryPlist::distantPast repeats this number to share one object for it, so the two have to be
// changed together.
Date SuggestionScanner::distantPast() { return Date(std::chrono::seconds(-62135769600LL)); }

double SuggestionScanner::cutoffInterval() {
    static const double interval = RoomPolicy().keepRecentDays * 86400;
    return interval;
}

int SuggestionScanner::workerCount(bool gentle, int processors) {
    if (gentle) return 2;
    // One processor gives 2 workers, 6 give 6 and 12 give 8.
    return std::clamp(processors, 2, 8);
}

const std::set<std::string, std::less<>>& SuggestionScanner::skippedNames() {
    static const std::set<std::string, std::less<>> names = {"Library", "Applications", "Public"};
    return names;
}

const std::vector<std::string>& SuggestionScanner::syncedNamePrefixes() {
    static const std::vector<std::string> prefixes = {"Dropbox", "OneDrive",  "Google Drive", "Box", "pCloud Drive",
                                                      "Creative Cloud Files", "Sync", "MEGA"};
    return prefixes;
}

const std::set<std::string, std::less<>>& SuggestionScanner::syncMarkers() {
    static const std::set<std::string, std::less<>> markers = {".dropbox", ".dropbox.cache", ".tresorit", ".sync",
                                                               ".megaignore"};
    return markers;
}

const std::set<std::string, std::less<>>& SuggestionScanner::packageExtensions() {
    static const std::set<std::string, std::less<>> extensions = {
        "app",       "appex",        "bundle",   "framework", "plugin",       "kext",        "xpc",
        "photoslibrary", "musiclibrary", "tvlibrary", "imovielibrary", "fcpbundle", "logicx",  "band",
        "xcarchive", "xcodeproj",    "xcworkspace", "playground", "dsym",      "sparsebundle", "rtfd",
        "pages",     "numbers",      "key",      "scriptd",   "lproj",        "mlmodelc",    "pkg",
        "mpkg",      "workflow",     "lrlibrary", "lrdata",   "cocatalog",    "dvdmedia",    "aplibrary",
        "vmwarevm",  "pvm",          "utm"};
    return extensions;
}

std::string_view SuggestionScanner::pathExtension(std::string_view name) {
    // "a.tar.gz" gives "gz", ".git" nothing and "a." an empty view. The result points into `name`
    // and must not outlive it.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool SuggestionScanner::isRegenerable(std::string_view name, const std::set<std::string, std::less<>>& siblings) {
    for (const CleanupRule& rule : Cleanup::rules()) {
        // Several rules may share a name: when the markers of one are not found, the search goes
        // on to the next.
        if (rule.path != name) continue;
        if (rule.markers.empty()) return true;
        for (const std::string& marker : rule.markers) {
            // "*.abc" matches a sibling with the extension "abc"; any other marker must equal a
            // sibling's whole name.
            if (marker.starts_with("*.")) {
                const std::string_view extension = std::string_view(marker).substr(2);
                if (std::any_of(siblings.begin(), siblings.end(),
                                [&](const std::string& s) { return pathExtension(s) == extension; }))
                    return true;
            } else if (siblings.contains(marker)) {
                return true;
            }
        }
    }
    return false;
}

void SuggestionScanner::collect(const Node& node, std::vector<const Node*>& into) {
    for (const Node* child : node.children) {
        if (child->isPackage || child->isSynced) continue;
        // A folder with kept content is not offered whole, but folders inside it may be.
        if (child->holdsKept) {
            collect(*child, into);
            continue;
        }
        if (child->depth <= 4 && !child->children.empty() && !child->isRepository) {
            const auto& grand = child->children;
            if (child->depth == 1) {
                std::int64_t sum = 0;
                for (const Node* g : grand) sum += g->bytes;
                // At depth 1, a folder of 10 GB with 5 GB or more in its listed subfolders is
                // entered; with 4 GB it is judged whole.
                if (2 * sum >= child->bytes) {
                    collect(*child, into);
                    continue;
                }
            } else {
                const bool holdsRepository =
                    std::any_of(grand.begin(), grand.end(), [](const Node* g) { return g->isRepository; });
                std::int64_t largest = 0;
                for (const Node* g : grand) largest = std::max(largest, g->bytes);
                // A folder of 10 GB is entered when the largest of two or more subfolders has at
                // least 7 GB. A lone subfolder does not count here, however large, unless it is a
                // repository.
                if (holdsRepository || (grand.size() >= 2 && 10 * largest >= 7 * child->bytes)) {
                    collect(*child, into);
                    continue;
                }
            }
        }
        // Reached only for a folder that was not entered, so no suggestion lies inside another.
        if (child->unused >= suggestionThreshold) into.push_back(child);
    }
}

// A level is final before it is added one level up. The totals change in place and `deep` is not
// cleared, so a second call on the same nodes would count everything again.
void SuggestionScanner::rollUp(const std::vector<Node*>& kept) {
    // Deepest first, equal depths in kept order: one pass a level rather than a sorted copy.
    for (int depth = treeDepth; depth >= 0; --depth)
        for (Node* node : kept) {
            if (node->depth != depth) continue;
            node->bytes += node->deep.bytes;
            node->unused += node->deep.unused;
            node->files += node->deep.files;
            node->lastChanged = std::max(node->lastChanged, node->deep.changed);
            node->holdsKept = node->holdsKept || node->deep.holdsKept;
            if (Node* parent = node->parent) {
                parent->bytes += node->bytes;
                parent->unused += node->unused;
                parent->files += node->files;
                parent->lastChanged = std::max(parent->lastChanged, node->lastChanged);
                parent->holdsKept = parent->holdsKept || node->holdsKept;
            }
        }
}

std::vector<FolderSuggestion> SuggestionScanner::suggest(const std::vector<Node*>& kept) {
    if (kept.empty()) return {};
    rollUp(kept);
    std::vector<const Node*> candidates;
    // The first kept node is the root, which is itself no candidate. Folders with equal unused
    // bytes stay in walk order through the stable sort below.
    collect(*kept.front(), candidates);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Node* a, const Node* b) { return a->unused > b->unused; });
    if (candidates.size() > maxSuggestions) candidates.resize(maxSuggestions);
    std::vector<FolderSuggestion> suggestions;
    for (const Node* n : candidates) suggestions.push_back({n->path, n->bytes, n->unused, n->files, n->lastChanged});
    return suggestions;
}

} // namespace vornhale
