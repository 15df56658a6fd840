// The scanner's snapshots: built from a consistent walk, checked and rebuilt into a tree the
// walk can hold, and kept as a binary property list.
#include <plist/plist.h>

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "Vornhale/Model/SuggestionScanner.hpp"
#include "platform/Files.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

using Node = SuggestionScanner::Node;
using SavedNode = SuggestionScanner::SavedNode;
using ProgressFormatError = SuggestionScanner::ProgressFormatError;

// One path segment, as a walk makes it from a directory entry.
bool isSegment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Whether `path` lies exactly `levels` segments below `top`.
bool isBelow(std::string_view path, std::string_view top, std::int64_t levels) {
    if (!path.starts_with(top)) return false;
    std::string_view rest = path.substr(top.size());
    if (top != "/") {
        if (!rest.starts_with("/")) return false;
        rest.remove_prefix(1);
    }
    for (std::int64_t i = 0; i < levels; ++i) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (!isSegment(segment)) return false;
        if (i + 1 == levels) return slash == std::string_view::npos;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

// Owns a plist node until it is handed to a container.
struct Plist {
    plist_t node;
    explicit Plist(plist_t n) : node(n) {}
    ~Plist() {
        if (node != nullptr) plist_free(node);
    }
    Plist(const Plist&) = delete;
    Plist& operator=(const Plist&) = delete;
    plist_t release() {
        plist_t n = node;
        node = nullptr;
        return n;
    }
};

void put(plist_t dict, const char* key, std::int64_t value) {
    plist_dict_set_item(dict, key, plist_new_uint(static_cast<std::uint64_t>(value)));
}
void put(plist_t dict, const char* key, double value) { plist_dict_set_item(dict, key, plist_new_real(value)); }
void put(plist_t dict, const char* key, bool value) { plist_dict_set_item(dict, key, plist_new_bool(value ? 1 : 0)); }
void put(plist_t dict, const char* key, const std::string& value) {
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

plist_t member(plist_t dict, const char* key, bool required = true) {
    plist_t value = plist_dict_get_item(dict, key);
    if (value == nullptr && required) throw ProgressFormatError(std::string("the key \"") + key + "\" is missing");
    return value;
}

void expect(plist_t value, plist_type type, const char* key) {
    if (plist_get_node_type(value) != type) throw ProgressFormatError(std::string("\"") + key + "\" has the wrong type");
}

std::int64_t integer(plist_t value, const char* key) {
    expect(value, PLIST_UINT, key);
    std::uint64_t v = 0;
    plist_get_uint_val(value, &v);
    return static_cast<std::int64_t>(v);
}

std::int64_t integer(plist_t dict, const char* key, bool) { return integer(member(dict, key), key); }

std::optional<std::int64_t> optionalInteger(plist_t dict, const char* key) {
    plist_t value = member(dict, key, false);
    if (value == nullptr) return std::nullopt;
    return integer(value, key);
}

double real(plist_t dict, const char* key) {
    plist_t value = member(dict, key);
    if (plist_get_node_type(value) == PLIST_UINT) return static_cast<double>(integer(value, key));
    expect(value, PLIST_REAL, key);
    double v = 0;
    plist_get_real_val(value, &v);
    return v;
}

bool flag(plist_t dict, const char* key) {
    plist_t value = member(dict, key);
    expect(value, PLIST_BOOLEAN, key);
    std::uint8_t v = 0;
    plist_get_bool_val(value, &v);
    return v != 0;
}

std::string string(plist_t dict, const char* key) {
    plist_t value = member(dict, key);
    expect(value, PLIST_STRING, key);
    // By pointer and length: the library's copying getter aborts on a text holding a zero byte.
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    std::string result = text != nullptr ? std::string(text, length) : std::string();
    if (result.find('\0') != std::string::npos)
        throw ProgressFormatError(std::string("\"") + key + "\" holds a zero byte");
    return result;
}

plist_t array(plist_t dict, const char* key) {
    plist_t value = member(dict, key);
    expect(value, PLIST_ARRAY, key);
    return value;
}

plist_t encodeDeep(const SavedNode::Deep& deep) {
    plist_t dict = plist_new_dict();
    put(dict, "bytes", deep.bytes);
    put(dict, "unused", deep.unused);
    put(dict, "files", deep.files);
    put(dict, "changed", deep.changed);
    put(dict, "holdsKept", deep.holdsKept);
    return dict;
}

plist_t encodeNode(const SavedNode& node) {
    plist_t dict = plist_new_dict();
    put(dict, "name", node.name);
    put(dict, "depth", node.depth);
    if (node.parent) put(dict, "parent", *node.parent);
    if (node.anchor) put(dict, "anchor", *node.anchor);
    put(dict, "bytes", node.bytes);
    put(dict, "unused", node.unused);
    put(dict, "files", node.files);
    put(dict, "changed", node.changed);
    put(dict, "isPackage", node.isPackage);
    put(dict, "isRegenerable", node.isRegenerable);
    put(dict, "isRepository", node.isRepository);
    put(dict, "isSynced", node.isSynced);
    put(dict, "holdsKept", node.holdsKept);
    put(dict, "listed", node.listed);
    if (node.deep) plist_dict_set_item(dict, "deep", encodeDeep(*node.deep));
    return dict;
}

SavedNode decodeNode(plist_t dict) {
    expect(dict, PLIST_DICT, "nodes");
    SavedNode node;
    node.name = string(dict, "name");
    node.depth = integer(dict, "depth", true);
    node.parent = optionalInteger(dict, "parent");
    node.anchor = optionalInteger(dict, "anchor");
    node.bytes = integer(dict, "bytes", true);
    node.unused = integer(dict, "unused", true);
    node.files = integer(dict, "files", true);
    node.changed = real(dict, "changed");
    node.isPackage = flag(dict, "isPackage");
    node.isRegenerable = flag(dict, "isRegenerable");
    node.isRepository = flag(dict, "isRepository");
    node.isSynced = flag(dict, "isSynced");
    node.holdsKept = flag(dict, "holdsKept");
    node.listed = flag(dict, "listed");
    if (plist_t deep = member(dict, "deep", false)) {
        expect(deep, PLIST_DICT, "deep");
        node.deep = SavedNode::Deep{integer(deep, "bytes", true), integer(deep, "unused", true),
                                    integer(deep, "files", true), real(deep, "changed"), flag(deep, "holdsKept")};
    }
    return node;
}

} // namespace

SuggestionScanner::SavedNode::SavedNode(const Node& node, const std::function<std::int64_t(const Node*)>& indexOf,
                                        bool isListed) {
    const std::int64_t parentIndex = node.parent != nullptr ? indexOf(node.parent) : -1;
    if (parentIndex >= 0) {
        parent = parentIndex;
        name = node.path.substr(node.path.rfind('/') + 1);
    } else {
        name = node.path;
    }
    if (node.anchor != nullptr)
        if (const std::int64_t a = indexOf(node.anchor); a >= 0) anchor = a;
    depth = node.depth;
    bytes = node.bytes;
    unused = node.unused;
    files = node.files;
    changed = unixSeconds(node.lastChanged);
    isPackage = node.isPackage;
    isRegenerable = node.isRegenerable;
    isRepository = node.isRepository;
    isSynced = node.isSynced;
    holdsKept = node.holdsKept;
    listed = isListed;
    if (node.deep.files > 0 || node.deep.holdsKept)
        deep = Deep{node.deep.bytes, node.deep.unused, node.deep.files, unixSeconds(node.deep.changed),
                    node.deep.holdsKept};
}

SuggestionScanner::Progress SuggestionScanner::progressOf(const std::string& root, double cutoff,
                                                          const std::vector<Node*>& kept,
                                                          const std::vector<Node*>& waiting) {
    std::vector<const Node*> saved(kept.begin(), kept.end());
    for (const Node* node : waiting)
        if (node->depth > treeDepth) saved.push_back(node);
    std::unordered_map<const Node*, std::int64_t> indexes;
    for (std::size_t i = 0; i < saved.size(); ++i) indexes.emplace(saved[i], static_cast<std::int64_t>(i));
    std::unordered_set<const Node*> listed;
    for (const Node* node : kept) listed.insert(node->children.begin(), node->children.end());
    const auto indexOf = [&](const Node* node) {
        const auto found = indexes.find(node);
        return found == indexes.end() ? std::int64_t{-1} : found->second;
    };

    Progress progress;
    progress.root = root;
    progress.cutoff = cutoff;
    progress.nodes.reserve(saved.size());
    for (const Node* node : saved) progress.nodes.emplace_back(*node, indexOf, listed.contains(node));
    for (const Node* node : waiting) progress.waiting.push_back(indexOf(node));
    return progress;
}

std::optional<SuggestionScanner::Restored> SuggestionScanner::restore(const std::vector<SavedNode>& nodes,
                                                                      const std::vector<std::int64_t>& waiting) {
    Restored restored;
    restored.arena = std::make_unique<Arena>();
    std::vector<Node*> made;
    made.reserve(nodes.size());
    const auto count = static_cast<std::int64_t>(nodes.size());
    for (std::int64_t i = 0; i < count; ++i) {
        const SavedNode& saved = nodes[static_cast<std::size_t>(i)];
        const auto inRange = [&](const std::optional<std::int64_t>& index) { return *index >= 0 && *index < i; };
        if (saved.depth < 0 || (saved.depth == 0) != (i == 0)) return std::nullopt;
        const std::optional<Date> changed = dateFromUnixSeconds(saved.changed);
        if (!changed) return std::nullopt;
        std::optional<Date> deepChanged = distantPast();
        if (saved.deep) deepChanged = dateFromUnixSeconds(saved.deep->changed);
        if (!deepChanged) return std::nullopt;

        Node* parent = nullptr;
        Node* anchor = nullptr;
        std::string path;
        if (saved.depth >= 1 && saved.depth <= treeDepth) {
            // A kept folder hangs from its parent, one level up, by one name.
            if (!saved.parent || saved.anchor || !inRange(saved.parent) || !isSegment(saved.name)) return std::nullopt;
            parent = made[static_cast<std::size_t>(*saved.parent)];
            if (parent->depth != saved.depth - 1) return std::nullopt;
            path = parent->path == "/" ? "/" + saved.name : parent->path + "/" + saved.name;
        } else if (saved.depth == 0) {
            if (saved.parent || saved.anchor || !saved.name.starts_with("/")) return std::nullopt;
            path = saved.name;
        } else {
            // A deep folder is only ever saved while it waits, by its whole path below its anchor.
            if (saved.parent || !saved.anchor || !inRange(saved.anchor)) return std::nullopt;
            anchor = made[static_cast<std::size_t>(*saved.anchor)];
            if (anchor->depth != treeDepth || !isBelow(saved.name, anchor->path, saved.depth - treeDepth))
                return std::nullopt;
            path = saved.name;
        }

        Node* node = restored.arena->make();
        node->path = std::move(path);
        node->depth = static_cast<int>(saved.depth);
        node->isPackage = saved.isPackage;
        node->isRegenerable = saved.isRegenerable;
        node->parent = parent;
        node->anchor = anchor;
        node->bytes = saved.bytes;
        node->unused = saved.unused;
        node->files = saved.files;
        node->lastChanged = *changed;
        node->isRepository = saved.isRepository;
        node->isSynced = saved.isSynced;
        node->holdsKept = saved.holdsKept;
        if (saved.deep) {
            node->deep.bytes = saved.deep->bytes;
            node->deep.unused = saved.deep->unused;
            node->deep.files = saved.deep->files;
            node->deep.changed = *deepChanged;
            node->deep.holdsKept = saved.deep->holdsKept;
        }
        if (parent != nullptr && saved.listed) parent->children.push_back(node);
        if (node->depth <= treeDepth) restored.kept.push_back(node);
        made.push_back(node);
    }
    if (restored.kept.empty() || restored.kept.front()->depth != 0) return std::nullopt;

    std::vector<bool> isWaiting(nodes.size(), false);
    for (const std::int64_t index : waiting) {
        if (index < 0 || index >= count || isWaiting[static_cast<std::size_t>(index)]) return std::nullopt;
        isWaiting[static_cast<std::size_t>(index)] = true;
        restored.waiting.push_back(made[static_cast<std::size_t>(index)]);
    }
    for (std::size_t i = 0; i < made.size(); ++i)
        if (made[i]->depth > treeDepth && !isWaiting[i]) return std::nullopt;
    return restored;
}

Bytes SuggestionScanner::Progress::encode() const {
    // The property-list library writes text that is not UTF-8 into a file it cannot read back.
    bool texts = text::isValidUtf8(root);
    for (const SavedNode& node : nodes) texts = texts && text::isValidUtf8(node.name);
    if (!texts) throw Error("the scan's progress holds a name that is not UTF-8");
    Plist dict(plist_new_dict());
    put(dict.node, "root", root);
    put(dict.node, "cutoff", cutoff);
    plist_t list = plist_new_array();
    for (const SavedNode& node : nodes) plist_array_append_item(list, encodeNode(node));
    plist_dict_set_item(dict.node, "nodes", list);
    plist_t stack = plist_new_array();
    for (const std::int64_t index : waiting) plist_array_append_item(stack, plist_new_uint(static_cast<std::uint64_t>(index)));
    plist_dict_set_item(dict.node, "waiting", stack);
    char* data = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dict.node, &data, &length);
    if (data == nullptr) throw Error("the scan's progress cannot be written as a property list");
    Bytes bytes(data, data + length);
    plist_to_bin_free(data);
    return bytes;
}

SuggestionScanner::Progress SuggestionScanner::Progress::decode(const Bytes& data) {
    if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max())
        throw ProgressFormatError("the progress file is empty or too large");
    plist_t parsed = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size()), &parsed);
    if (parsed == nullptr) throw ProgressFormatError("the progress file is not a property list");
    const Plist dict(parsed);
    expect(dict.node, PLIST_DICT, "progress");
    Progress progress;
    progress.root = string(dict.node, "root");
    progress.cutoff = real(dict.node, "cutoff");
    plist_t list = array(dict.node, "nodes");
    const std::uint32_t size = plist_array_get_size(list);
    progress.nodes.reserve(size);
    for (std::uint32_t i = 0; i < size; ++i) progress.nodes.push_back(decodeNode(plist_array_get_item(list, i)));
    plist_t stack = array(dict.node, "waiting");
    const std::uint32_t depth = plist_array_get_size(stack);
    for (std::uint32_t i = 0; i < depth; ++i) progress.waiting.push_back(integer(plist_array_get_item(stack, i), "waiting"));
    return progress;
}

void SuggestionScanner::Progress::write(const std::filesystem::path& file) const {
    files::writeFileAtomic(file, encode(), 0644);
}

} // namespace vornhale
