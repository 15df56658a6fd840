/*
 * Reads an XML body into a tree of MarkupNode objects and looks up children in it by name. parse
 * first repairs the UTF-8, then feeds the text to expat, whose callbacks share one Builder:
 * element starts push a node, ends pop it, and text goes to the node on top. A doctype, an entity
 * declaration or too deep nesting stops the parser, and the caller then gets null, as for empty or
 * malformed input.
 */
#include "storage-http/MarkupNode.hpp"

#include <cstring>

#include <expat.h>

namespace vornhale {

namespace {

// The bytes with each maximal invalid UTF-8 subpart replaced by U+FFFD: expat stops at
// invalid UTF-8, and a CDATA section holding some is to be read, not refused.
std::string replaceInvalidUtf8(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The narrowed ranges keep out overlong forms (after E0 and F0), surrogates (after ED) and
        // values above U+10FFFF (after F4).
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        // Reached by stray continuation bytes and by C0, C1 and F5 to FF, which cannot start a
        // sequence.
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t good = 1;
        while (good < length && i + good < in.size()) {
            unsigned char next = byte(i + good);
            unsigned char lo = good == 1 ? low : 0x80;
            unsigned char hi = good == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            ++good;
        }
        if (good == length)
            out.append(in.substr(i, length));
        else
            out += replacement;
        // Skips only the bytes that fitted, at least one, so the offending byte is read again as a
        // start: E2 82 41 becomes one U+FFFD followed by "A".
        i += good;
    }
    return out;
}

// The state behind expat's user data pointer. The stack holds the open elements as plain pointers;
// the nodes are owned by root and, below it, by their parents' children.
struct Builder {
    XML_Parser parser = nullptr;
    std::shared_ptr<MarkupNode> root;
    std::vector<MarkupNode*> stack;
    bool refused = false;

    void refuse() {
        refused = true;
        XML_StopParser(parser, XML_FALSE);
    }
};

void onStart(void* data, const XML_Char* qualified, const XML_Char** /*attributes*/) {
    auto& b = *static_cast<Builder*>(data);
    // expat may still deliver some callbacks after XML_StopParser, so the flag keeps the tree from
    // growing further.
    if (b.refused) return;
    // The root counts as one level: an element is refused when maxDepth others are already open
    // around it.
    if (b.stack.size() >= static_cast<std::size_t>(MarkupNode::maxDepth)) {
        b.refuse();
        return;
    }
    auto node = std::make_shared<MarkupNode>();
    // With namespace processing the parser gives "namespace\nlocal", or "local" alone.
    std::string_view full(qualified);
    // "DAV:\nhref" splits into namespace "DAV:" and name "href".
    auto cut = full.rfind('\n');
    if (cut == std::string_view::npos) {
        node->name = std::string(full);
    } else {
        node->namespaceName = std::string(full.substr(0, cut));
        node->name = std::string(full.substr(cut + 1));
    }
    // Taken before the move below, which leaves node empty.
    MarkupNode* raw = node.get();
    if (b.stack.empty())
        b.root = std::move(node);
    else
        b.stack.back()->children.push_back(std::move(node));
    b.stack.push_back(raw);
}

void onEnd(void* data, const XML_Char* /*name*/) {
    auto& b = *static_cast<Builder*>(data);
    if (!b.stack.empty()) b.stack.pop_back();
}

// expat may deliver one run of text in several calls, so each piece is appended. Text around a
// child is joined: in "<a>x<b>y</b>z</a>" the node a holds "xz".
void onCharacters(void* data, const XML_Char* s, int length) {
    auto& b = *static_cast<Builder*>(data);
    if (!b.stack.empty()) b.stack.back()->text.append(s, static_cast<std::size_t>(length));
}

// Any document type declaration is refused: it is where entities are declared, and
// internal entities would expand without bound.
void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Builder*>(data)->refuse();
}

void onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                  const XML_Char*, const XML_Char*) {
    static_cast<Builder*>(data)->refuse();
}

} // namespace

std::shared_ptr<MarkupNode> MarkupNode::parse(std::span<const std::uint8_t> body) {
    return parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::shared_ptr<MarkupNode> MarkupNode::parse(std::string_view body) {
    if (body.empty()) return nullptr;
    std::string clean = replaceInvalidUtf8(body);
    // The bytes are UTF-8 now, whatever the declaration says.
    XML_Parser parser = XML_ParserCreateNS("UTF-8", '\n');
    if (!parser) return nullptr;
    Builder builder;
    builder.parser = parser;
    // expat keeps this address, so builder must stay in place until parsing ends.
    XML_SetUserData(parser, &builder);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onCharacters);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_SetEntityDeclHandler(parser, onEntityDecl);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    bool ok = true;
    // expat takes int lengths; feed large bodies in pieces.
    std::size_t offset = 0;
    constexpr std::size_t piece = 1 << 20;
    while (ok) {
        std::size_t n = std::min(piece, clean.size() - offset);
        // The final call tells expat that the document is complete, which exposes unclosed
        // elements. 2,500,000 bytes go in as two pieces of 1,048,576 and one of 402,848.
        bool last = offset + n == clean.size();
        ok = XML_Parse(parser, clean.data() + offset, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) ==
             XML_STATUS_OK;
        offset += n;
        if (last) break;
    }
    // Freed ahead of both returns; the nodes hold their own copies of names and text.
    XML_ParserFree(parser);
    if (!ok || builder.refused) return nullptr;
    return builder.root;
}

// Looks at direct children only and compares the local name, not the namespace; the first match in
// document order wins.
std::shared_ptr<MarkupNode> MarkupNode::child(std::string_view childName) const {
    for (const auto& c : children)
        if (c->name == childName) return c;
    return nullptr;
}

// Matches as child does, but keeps every hit in document order; the result shares the nodes with
// the tree and is empty when none match.
std::vector<std::shared_ptr<MarkupNode>> MarkupNode::childrenNamed(std::string_view childName) const {
    std::vector<std::shared_ptr<MarkupNode>> out;
    for (const auto& c : children)
        if (c->name == childName) out.push_back(c);
    return out;
}

} // namespace vornhale
