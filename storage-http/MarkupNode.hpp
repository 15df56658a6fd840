#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

namespace vornhale {

// The element tree of the small XML answers of S3 and WebDAV servers: each element's
// local name, namespace, direct text and child elements. Attributes, comments and
// processing instructions are dropped.
class MarkupNode {
public:
    // Documents nested deeper than this give none: the tree is freed recursively.
    static constexpr int maxDepth = 256;

    std::string name;          // local name, no prefix
    std::string namespaceName; // the namespace URI, empty when none
    std::string text;          // character data and CDATA directly inside, in order, untrimmed
    std::vector<std::shared_ptr<MarkupNode>> children;

    // The root of the document, or none for an empty, malformed or truncated body, one
    // with a document type declaration (so no entity is ever expanded) or one nested
    // deeper than maxDepth. Invalid UTF-8 is read as U+FFFD.
    static std::shared_ptr<MarkupNode> parse(std::span<const std::uint8_t> body);
    static std::shared_ptr<MarkupNode> parse(std::string_view body);

    // The first direct child with exactly this name (namespace not compared), or none.
    std::shared_ptr<MarkupNode> child(std::string_view childName) const;
    // Every direct child with this name, in document order.
    std::vector<std::shared_ptr<MarkupNode>> childrenNamed(std::string_view childName) const;
};

} // namespace vornhale
