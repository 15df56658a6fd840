// suggestions-progress.plist reading and the restore of its tree over arbitrary bytes: anything
// that is not a progress record fails with a format error only; a record it reads writes out
// and reads back the same; and a tree the restore accepts is one the walk can hold.
#include <cstdint>
#include <unordered_set>

#include "FuzzCheck.hpp"
#include "Vornhale/Model/SuggestionScanner.hpp"
#include "platform/Text.hpp"

using namespace vornhale;

namespace {

using Node = SuggestionScanner::Node;

void checkTree(const SuggestionScanner::Restored& restored) {
    FUZZ_CHECK(!restored.kept.empty());
    FUZZ_CHECK(restored.kept.front()->depth == 0 && restored.kept.front()->parent == nullptr);
    for (std::size_t i = 1; i < restored.kept.size(); ++i) {
        const Node* node = restored.kept[i];
        FUZZ_CHECK(node->depth >= 1 && node->depth <= SuggestionScanner::treeDepth);
        FUZZ_CHECK(node->parent != nullptr && node->anchor == nullptr);
        FUZZ_CHECK(node->parent->depth == node->depth - 1);
        FUZZ_CHECK(node->path.starts_with(node->parent->path));
    }
    std::unordered_set<const Node*> waiting;
    for (const Node* node : restored.waiting) {
        FUZZ_CHECK(waiting.insert(node).second);
        if (node->depth > SuggestionScanner::treeDepth) {
            FUZZ_CHECK(node->parent == nullptr && node->anchor != nullptr);
            FUZZ_CHECK(node->anchor->depth == SuggestionScanner::treeDepth);
            FUZZ_CHECK(node->path.starts_with(node->anchor->path + "/"));
            FUZZ_CHECK(node->path.find("/../") == std::string::npos && !node->path.ends_with("/.."));
        }
    }
}

// Everything but the change times, which far from now keep fewer digits through a Date.
bool alike(const SuggestionScanner::Progress& a, const SuggestionScanner::Progress& b) {
    if (a.root != b.root || a.nodes.size() != b.nodes.size() || a.waiting != b.waiting) return false;
    if (!(a.cutoff == b.cutoff || (a.cutoff != a.cutoff && b.cutoff != b.cutoff))) return false;
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        SuggestionScanner::SavedNode x = a.nodes[i];
        SuggestionScanner::SavedNode y = b.nodes[i];
        x.changed = y.changed = 0;
        if (x.deep && y.deep) x.deep->changed = y.deep->changed = 0;
        if (!(x == y)) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SuggestionScanner::Progress progress;
    try {
        progress = SuggestionScanner::Progress::decode(Bytes(data, data + size));
    } catch (const SuggestionScanner::ProgressFormatError&) {
        return 0;
    }
    Bytes encoded;
    try {
        encoded = progress.encode();
    } catch (const SuggestionScanner::ProgressFormatError&) {
        FUZZ_CHECK(!"a progress record that was read is refused by the writer as malformed");
    } catch (const Error&) {
        // Only a text that is not UTF-8 is refused: the library would write it unreadable.
        bool texts = text::isValidUtf8(progress.root);
        for (const auto& node : progress.nodes) texts = texts && text::isValidUtf8(node.name);
        FUZZ_CHECK(!texts);
        return 0;
    }
    const SuggestionScanner::Progress again = SuggestionScanner::Progress::decode(encoded);
    FUZZ_CHECK(alike(again, progress));
    for (std::size_t i = 0; i < progress.nodes.size(); ++i)
        FUZZ_CHECK(again.nodes[i].changed == progress.nodes[i].changed ||
                   (again.nodes[i].changed != again.nodes[i].changed && progress.nodes[i].changed != progress.nodes[i].changed));

    const auto restored = SuggestionScanner::restore(progress.nodes, progress.waiting);
    if (!restored) return 0;
    checkTree(*restored);
    // Saved again from the rebuilt tree, it is accepted again and holds the same folders.
    const auto saved = SuggestionScanner::progressOf(progress.root, progress.cutoff, restored->kept, restored->waiting);
    const auto twice = SuggestionScanner::restore(saved.nodes, saved.waiting);
    FUZZ_CHECK(twice);
    FUZZ_CHECK(twice->kept.size() == restored->kept.size() && twice->waiting.size() == restored->waiting.size());
    FUZZ_CHECK(alike(SuggestionScanner::progressOf(saved.root, saved.cutoff, twice->kept, twice->waiting), saved));
    return 0;
}
