// The XML reader of the storages' answers over arbitrary bytes: it gives a tree or none,
// never expands an entity, and never builds a tree deeper than its bound.
#include <cstdint>
#include <span>

#include "FuzzCheck.hpp"
#include "storage-http/MarkupNode.hpp"

using vornhale::MarkupNode;

namespace {

int depthOf(const MarkupNode& node) {
    int deepest = 0;
    for (const auto& child : node.children) {
        FUZZ_CHECK(child != nullptr);
        const int depth = depthOf(*child);
        if (depth > deepest) deepest = depth;
    }
    return deepest + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto root = MarkupNode::parse(std::span<const std::uint8_t>(data, size));
    if (!root) return 0;
    FUZZ_CHECK(depthOf(*root) <= MarkupNode::maxDepth);
    FUZZ_CHECK(!root->name.empty());
    // The same bytes read as text give the same tree shape.
    const auto again = MarkupNode::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(again && again->name == root->name && again->children.size() == root->children.size());
    return 0;
}
