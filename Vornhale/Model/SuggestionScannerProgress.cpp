// The scanner's snapshots: built from a consistent walk, checked and rebuilt into a tree the
// walk can hold, and kept as a binary property list.
#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "Vornhale/Model/SuggestionScanner.hpp"
#include "platform/Error.hpp"
#include "platform/Files.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

using Node = SuggestionScanner::Node;
using SavedNode = SuggestionScanner::SavedNode;
using ProgressFormatError = SuggestionScanner::ProgressFormatError;

// One path segment, as a walk makes it from a directory entry.
bool isSegment(std::string_view name) {
    // Refusing "..", "." and slashes keeps a path that restore joins from a saved name exactly one
    // level below its parent.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Whether `path` lies exactly `levels` segments below `top`.
bool isBelow(std::string_view path, std::string_view top, std::int64_t levels) {
    if (!path.starts_with(top)) return false;
    std::string_view rest = path.substr(top.size());
    // "/" already ends in the separator; after any other top the next character must be a slash,
    // or "/a/bc" would pass as lying below "/a/b".
    if (top != "/") {
        if (!rest.starts_with("/")) return false;
        rest.remove_prefix(1);
    }
    for (std::int64_t i = 0; i < levels; ++i) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (!isSegment(segment)) return false;
        // The last segment must also end the path. "/u/a/b" below "/u" passes for 2 levels: "a" is
        // followed by a slash and "b" by nothing. For 1 level it fails here, as a slash follows
        // "a".
        if (i + 1 == levels) return slash == std::string_view::npos;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
    // Reached only when `levels` is zero or less, so a folder does not count as below itself.
    return false;
}

// Takes a whole code point, so the caller has to join surrogate pairs first. 0xE9 becomes the
// bytes C3 A9, and 0x1F600 becomes F0 9F 98 80.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// What a property list's value is, as the progress record needs to tell.
enum class Kind { dictionary, array, integer, real, boolean, text, other };

// Values of a property list parsed by the library (any of its forms).
class LibraryTree {
public:
    using Value = plist_t;
    // Takes ownership of the whole parsed tree. The values handed out are pointers into it and are
    // valid only while this object lives.
    explicit LibraryTree(plist_t top) : top_(top) {}
    ~LibraryTree() { plist_free(top_); }
    LibraryTree(const LibraryTree&) = delete;
    LibraryTree& operator=(const LibraryTree&) = delete;

    Value top() const { return top_; }
    static Kind kind(Value v) {
        switch (plist_get_node_type(v)) {
        case PLIST_DICT: return Kind::dictionary;
        case PLIST_ARRAY: return Kind::array;
        case PLIST_UINT: return Kind::integer;
        case PLIST_REAL: return Kind::real;
        case PLIST_BOOLEAN: return Kind::boolean;
        case PLIST_STRING: return Kind::text;
        default: return Kind::other;
        }
    }
    // The item still belongs to the dictionary, so the caller must not free it.
    static std::optional<Value> get(Value dict, const char* key) {
        plist_t v = plist_dict_get_item(dict, key);
        return v != nullptr ? std::optional<Value>(v) : std::nullopt;
    }
    static std::uint64_t integer(Value v) {
        std::uint64_t n = 0;
        plist_get_uint_val(v, &n);
        return n;
    }
    static double real(Value v) {
        double d = 0;
        plist_get_real_val(v, &d);
        return d;
    }
    static bool boolean(Value v) {
        std::uint8_t b = 0;
        plist_get_bool_val(v, &b);
        return b != 0;
    }
    static std::string text(Value v) {
        // By pointer and length: the library's copying getter aborts on a text holding a zero byte.
        std::uint64_t length = 0;
        const char* t = plist_get_string_ptr(v, &length);
        // A null pointer from the library becomes an empty text, since std::string cannot be built
        // from null.
        return t != nullptr ? std::string(t, length) : std::string();
    }
    static std::size_t count(Value array) { return plist_array_get_size(array); }
    // In order, by the library's iterator: asking for each index walks the list from its start.
    template <typename F> static void each(Value array, F&& f) {
        plist_array_iter it = nullptr;
        plist_array_new_iter(array, &it);
        // Freed also when a value turns out wrong.
        const std::unique_ptr<void, decltype(&std::free)> held(it, &std::free);
        for (plist_t item = nullptr;;) {
            plist_array_next_item(array, it, &item);
            // The library marks the end of the array with a null item, not with a return value.
            if (item == nullptr) break;
            f(item);
        }
    }

private:
    plist_t top_;
};

// Values of a "bplist00" file read where they lie, without building a tree: the file is the
// only copy, and the record's hundreds of thousands of folders are decoded one at a time.
class BinaryTree {
public:
    using Value = std::uint64_t; // an object's number

    using Span = std::span<const std::uint8_t>;
    // Told after each `passedEvery` entries of an array walked with `each`.
    static constexpr std::uint64_t passedEvery = 4096;

    // 40 bytes are the 8 of the header and the 32 of the trailer. The constructor relies on this
    // check, because its subtraction of 32 would wrap around for shorter data.
    static bool holds(Span data) { return data.size() >= 40 && std::memcmp(data.data(), "bplist00", 8) == 0; }

    explicit BinaryTree(Span data, std::function<void()> passed = {}) : data_(data), passed_(std::move(passed)) {
        // The trailer is the last 32 bytes. Bytes 6 and 7 hold the two widths, followed by three
        // numbers of 8 bytes: the object count, the top object and the place of the offset table.
        const std::size_t trailer = data.size() - 32;
        offsetWidth_ = data[trailer + 6];
        refWidth_ = data[trailer + 7];
        objects_ = bigEndian(trailer + 8, 8);
        top_ = bigEndian(trailer + 16, 8);
        table_ = bigEndian(trailer + 24, 8);
        const auto fits = [](unsigned width) { return width >= 1 && width <= 8; };
        // The order of the tests matters: the widths come before the division, which a zero would
        // break, and `table_ > trailer` before the subtraction, which would wrap. Dividing the
        // room by the width avoids a product that could overflow.
        if (!fits(offsetWidth_) || !fits(refWidth_) || top_ >= objects_ || table_ < 8 || table_ > trailer ||
            objects_ > (trailer - table_) / offsetWidth_)
            throw ProgressFormatError("the progress file's object table is damaged");
    }

    Value top() const { return top_; }
    Kind kind(Value v) const {
        // The upper four bits of an object's first byte give its type; the lower four give a size,
        // a count or, for type 0, which constant it is.
        switch (data_[offsetOf(v)] >> 4) {
        case 0x0: {
            const std::uint8_t marker = data_[offsetOf(v)];
            // 0x08 is false and 0x09 is true; the other constants of this type are of no use to a
            // progress record.
            return marker == 0x08 || marker == 0x09 ? Kind::boolean : Kind::other;
        }
        case 0x1: return Kind::integer;
        case 0x2: return Kind::real;
        // Types 0x5 and 0x7 are copied byte for byte by `text`, while 0x6 is converted from
        // UTF-16.
        case 0x5:
        case 0x6:
        case 0x7: return Kind::text;
        case 0xA: return Kind::array;
        case 0xD: return Kind::dictionary;
        default: return Kind::other;
        }
    }
    // A linear search in which the first of two equal keys wins. A node has few keys, so no index
    // is built.
    std::optional<Value> get(Value dict, const char* key) const {
        const auto [entries, at] = container(dict, 2);
        const std::string_view wanted(key);
        for (std::uint64_t i = 0; i < entries; ++i) {
            const Value k = ref(at + i * refWidth_);
            // All key references come first and then all values. With 4 entries and references of
            // 2 bytes, the key of entry 1 lies at `at` + 2 and its value at `at` + 10.
            if (isText(k, wanted)) return ref(at + (entries + i) * refWidth_);
        }
        return std::nullopt;
    }
    std::uint64_t integer(Value v) const {
        const std::size_t at = offsetOf(v);
        // The lower bits hold the width as a power of two: 0 means 1 byte and 3 means 8. A 4 would
        // mean 16 bytes, which does not fit the result and is refused.
        const unsigned width = 1U << (data_[at] & 0x0F);
        if (width > 8) throw ProgressFormatError("an integer of the progress file is too wide");
        return bigEndian(at + 1, width);
    }
    double real(Value v) const {
        const std::size_t at = offsetOf(v);
        const unsigned width = 1U << (data_[at] & 0x0F);
        // The format allows reals of 4 and of 8 bytes. BinaryPlist writes 8, but a file from
        // another writer may hold the shorter form.
        if (width == 4) {
            const auto bits = static_cast<std::uint32_t>(bigEndian(at + 1, 4));
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        if (width != 8) throw ProgressFormatError("a real number of the progress file has the wrong size");
        const std::uint64_t bits = bigEndian(at + 1, 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // Tells true from anything else, so the caller checks the kind first, as `flag` does.
    bool boolean(Value v) const { return data_[offsetOf(v)] == 0x09; }
    std::string text(Value v) const {
        const std::size_t at = offsetOf(v);
        const unsigned type = data_[at] >> 4;
        const auto [length, start] = lengthOf(at);
        // `within` runs before the address is formed, so a false length throws rather than reading
        // past the objects.
        if (type != 0x6) return std::string(reinterpret_cast<const char*>(&data_[within(start, length, 1)]), length);
        // UTF-16, big-endian, written as UTF-8.
        const std::size_t first = within(start, length, 2);
        std::string out;
        // The length counts units, not bytes, so this is only a lower bound for text outside
        // ASCII.
        out.reserve(length);
        for (std::uint64_t i = 0; i < length; ++i) {
            std::uint32_t c = static_cast<std::uint32_t>(bigEndian(first + 2 * i, 2));
            if (c >= 0xD800 && c < 0xDC00) {
                // A high surrogate at the very end gets 0 as its partner, which the next line
                // refuses like any other value outside 0xDC00 to 0xDFFF.
                const std::uint32_t low = i + 1 < length ? static_cast<std::uint32_t>(bigEndian(first + 2 * (i + 1), 2)) : 0;
                if (low < 0xDC00 || low >= 0xE000) throw ProgressFormatError("a text of the progress file is not UTF-16");
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
                // The extra step of `i` then passes over the second unit.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else if (c >= 0xDC00 && c < 0xE000) {
                throw ProgressFormatError("a text of the progress file is not UTF-16");
            }
            appendUtf8(out, c);
        }
        return out;
    }
    std::size_t count(Value array) const { return static_cast<std::size_t>(container(array, 1).first); }
    template <typename F> void each(Value array, F&& f) const {
        // `container` has checked that the references lie before the object table, so the loop
        // needs no test of its own for them.
        const auto [entries, at] = container(array, 1);
        for (std::uint64_t i = 0; i < entries; ++i) {
            f(ref(at + i * refWidth_));
            // Called after `f` has finished with the entry, so nothing is being read from the data
            // at that moment. An array of 10000 entries leads to two calls, after entries 4096 and
            // 8192.
            if (passed_ && (i + 1) % passedEvery == 0) passed_();
        }
    }

private:
    std::uint64_t bigEndian(std::size_t at, unsigned width) const {
        // The width is compared with what is left after `at`, because the sum of the two could
        // overflow for a damaged offset.
        if (at > data_.size() || width > data_.size() - at) throw ProgressFormatError("the progress file is cut short");
        std::uint64_t v = 0;
        // The highest byte comes first: 01 2C gives 1 * 256 + 44 = 300.
        for (unsigned k = 0; k < width; ++k) v = (v << 8) | data_[at + k];
        return v;
    }
    std::size_t offsetOf(Value v) const {
        // Object numbers are checked here, when they are used, and not when `ref` reads them.
        // Every access to an object has to go through this method.
        if (v >= objects_) throw ProgressFormatError("the progress file refers to an object it does not hold");
        const std::uint64_t at = bigEndian(table_ + static_cast<std::size_t>(v) * offsetWidth_, offsetWidth_);
        // Objects lie between the 8 bytes of the header and the table, so an offset outside that
        // range cannot point to one.
        if (at < 8 || at >= table_) throw ProgressFormatError("the progress file's object table is damaged");
        return static_cast<std::size_t>(at);
    }
    Value ref(std::size_t at) const { return bigEndian(at, refWidth_); }
    // Whether a key is `wanted`, compared where it lies when it is ASCII, as keys are.
    bool isText(Value v, std::string_view wanted) const {
        const std::size_t at = offsetOf(v);
        // A key stored in another form is converted and compared as text. A key that is no text at
        // all simply does not match.
        if ((data_[at] >> 4) != 0x5) return kind(v) == Kind::text && text(v) == wanted;
        const auto [length, start] = lengthOf(at);
        // The lengths are compared first, so memcmp is not given more bytes than `wanted` has.
        return length == wanted.size() &&
               std::memcmp(&data_[within(start, length, 1)], wanted.data(), wanted.size()) == 0;
    }
    // A value's count, and where what it counts begins.
    std::pair<std::uint64_t, std::size_t> lengthOf(std::size_t at) const {
        const unsigned low = data_[at] & 0x0F;
        // Counts up to 14 fit in the marker itself. 15 says that an integer object with the real
        // count follows: AF 11 01 2C starts an array of 300 whose references begin 4 bytes after
        // the marker.
        if (low != 0x0F) return {low, at + 1};
        if (at + 1 >= table_ || (data_[at + 1] >> 4) != 0x1) throw ProgressFormatError("a count of the progress file is damaged");
        const unsigned width = 1U << (data_[at + 1] & 0x0F);
        if (width > 8) throw ProgressFormatError("a count of the progress file is damaged");
        return {bigEndian(at + 2, width), at + 2 + width};
    }
    // The start of `length` units of `unit` bytes, all before the object table.
    std::size_t within(std::size_t start, std::uint64_t length, unsigned unit) const {
        // Dividing the room by the unit keeps a huge length from overflowing, which a product of
        // length and unit could do.
        if (start > table_ || length > (table_ - start) / unit) throw ProgressFormatError("the progress file is cut short");
        return start;
    }
    std::pair<std::uint64_t, std::size_t> container(Value v, unsigned refsPerEntry) const {
        const std::size_t at = offsetOf(v);
        const auto [entries, start] = lengthOf(at);
        // Called only for its check: a dictionary needs two references an entry and an array one.
        within(start, entries, refWidth_ * refsPerEntry);
        return {entries, start};
    }

    Span data_;
    // May be empty, and then `each` reports nothing.
    std::function<void()> passed_;
    unsigned offsetWidth_ = 1;
    unsigned refWidth_ = 1;
    std::uint64_t objects_ = 0;
    std::uint64_t top_ = 0;
    // Where the offset table begins, and so also the end of the area in which objects may lie.
    std::uint64_t table_ = 0;
};

// This and the readers below work on either tree, LibraryTree or BinaryTree, so both forms of a
// file pass the same checks and give the same messages.
template <typename Tree> typename Tree::Value member(const Tree& tree, typename Tree::Value dict, const char* key) {
    const auto value = tree.get(dict, key);
    if (!value) throw ProgressFormatError(std::string("the key \"") + key + "\" is missing");
    return *value;
}

// Has to come before the tree's own typed getters, which take the kind for granted.
template <typename Tree> void expect(const Tree& tree, typename Tree::Value value, Kind kind, const char* key) {
    if (tree.kind(value) != kind) throw ProgressFormatError(std::string("\"") + key + "\" has the wrong type");
}

template <typename Tree> std::int64_t integerOf(const Tree& tree, typename Tree::Value value, const char* key) {
    expect(tree, value, Kind::integer, key);
    // A negative number is stored as 8 bytes in two's complement, so the cast brings it back:
    // eight bytes of FF become -1.
    return static_cast<std::int64_t>(tree.integer(value));
}

template <typename Tree> std::int64_t integer(const Tree& tree, typename Tree::Value dict, const char* key) {
    return integerOf(tree, member(tree, dict, key), key);
}

template <typename Tree>
std::optional<std::int64_t> optionalInteger(const Tree& tree, typename Tree::Value dict, const char* key) {
    const auto value = tree.get(dict, key);
    // Only a missing key gives nothing; a key with a value of the wrong type still throws.
    if (!value) return std::nullopt;
    return integerOf(tree, *value, key);
}

template <typename Tree> double real(const Tree& tree, typename Tree::Value dict, const char* key) {
    const auto value = member(tree, dict, key);
    // A whole number is accepted where a real is expected, as a record written by hand may leave
    // out the fraction.
    if (tree.kind(value) == Kind::integer) return static_cast<double>(integerOf(tree, value, key));
    expect(tree, value, Kind::real, key);
    return tree.real(value);
}

template <typename Tree> bool flag(const Tree& tree, typename Tree::Value dict, const char* key) {
    const auto value = member(tree, dict, key);
    expect(tree, value, Kind::boolean, key);
    return tree.boolean(value);
}

template <typename Tree> std::string string(const Tree& tree, typename Tree::Value dict, const char* key) {
    const auto value = member(tree, dict, key);
    expect(tree, value, Kind::text, key);
    std::string result = tree.text(value);
    // C file calls end a path at its first zero byte, so a longer name would silently stand for
    // another folder.
    if (result.find('\0') != std::string::npos)
        throw ProgressFormatError(std::string("\"") + key + "\" holds a zero byte");
    return result;
}

template <typename Tree> typename Tree::Value array(const Tree& tree, typename Tree::Value dict, const char* key) {
    const auto value = member(tree, dict, key);
    expect(tree, value, Kind::array, key);
    return value;
}

// The binary property list of a progress record, written straight from the saved nodes. The
// library would first build a tree of its own objects, some 3.5 KB a folder, and then spend
// seconds numbering them; the file is the same kind of "bplist00" file, which the library reads.
//
// Two passes over the record run the same steps: the first counts the objects and their bytes,
// so that the references, the offsets and the file get their sizes; the second writes the bytes
// into a buffer of exactly that size. The keys, both flags, the integers 0 to 255 and the
// distant past are written once and shared; a container's own values are numbered in a row and
// written after it, depth first.
class BinaryPlist {
public:
    static Bytes write(const SuggestionScanner::Progress& progress) {
        BinaryPlist counter(false);
        // The object number does not matter while counting, so 0 is passed. `layOut` then turns
        // the counts into the number of the top object for the second pass.
        counter.emit(Item::whole(progress), 0);
        BinaryPlist writer(true);
        writer.layOut(counter);
        writer.emit(Item::whole(progress), writer.top_);
        // Both cursors must end exactly where the counts said: the bytes at the offset table and
        // the numbers at the object total. Anything else means that the two passes took different
        // steps.
        if (writer.at_ != writer.table_ || writer.next_ != writer.objects_)
            throw Error("the scan's progress was laid out wrongly as a property list");
        return std::move(writer.out_);
    }

private:
    // The values index keyTexts and are at the same time the first slots of the shared objects, so
    // both lists must keep the same order.
    enum Key : std::uint8_t {
        kRoot, kCutoff, kNodes, kWaiting, kName, kDepth, kParent, kAnchor, kBytes, kUnused, kFiles, kChanged,
        kIsPackage, kIsRegenerable, kIsRepository, kIsSynced, kHoldsKept, kListed, kDeep, keyCount
    };
    static constexpr const char* keyTexts[keyCount] = {
        "root", "cutoff", "nodes", "waiting", "name", "depth", "parent", "anchor", "bytes", "unused", "files",
        "changed", "isPackage", "isRegenerable", "isRepository", "isSynced", "holdsKept", "listed", "deep"};
    static constexpr std::size_t smallIntegers = 256;
    // The shared objects: the keys, false and true, the small integers and the distant past.
    static constexpr std::size_t falseSlot = keyCount;
    // With 19 keys, false is slot 19, true 20, the integers begin at 21 and the distant past is
    // slot 277. The integer 5 is thus slot 26.
    static constexpr std::size_t smallSlot = falseSlot + 2;
    static constexpr std::size_t pastSlot = smallSlot + smallIntegers;
    static constexpr std::size_t slotCount = pastSlot + 1;
    // Compared for exact equality with the saved seconds, so it must be the value that
    // SuggestionScanner::distantPast gives.
    static constexpr double distantPast = -62135769600.0;

    struct Item {
        // The scalars must stay ahead of the containers, because `count` tells them apart by `kind
        // <= Item::text`.
        enum Kind : std::uint8_t { integer, real, boolean, text, top, node, deep, nodes, waiting } kind;
        std::int64_t number = 0;
        double value = 0;
        // This view and the pointer below borrow from the progress record, which therefore has to
        // live, unchanged, until both passes are done.
        std::string_view string;
        const void* of = nullptr;

        static Item whole(const SuggestionScanner::Progress& p) { return {Kind::top, 0, 0, {}, &p}; }
        // Gives the slot of a shared value and nothing for one that needs an object of its own.
        // Both passes ask here, so they agree on what is shared.
        std::optional<std::size_t> slot() const {
            if (kind == boolean) return falseSlot + (number != 0 ? 1 : 0);
            if (kind == integer && number >= 0 && static_cast<std::uint64_t>(number) < smallIntegers)
                return smallSlot + static_cast<std::size_t>(number);
            if (kind == real && value == distantPast) return pastSlot;
            return std::nullopt;
        }
    };
    static Item integerItem(std::int64_t v) { return {Item::integer, v, 0, {}, nullptr}; }
    static Item realItem(double v) { return {Item::real, 0, v, {}, nullptr}; }
    static Item flagItem(bool v) { return {Item::boolean, v ? 1 : 0, 0, {}, nullptr}; }
    static Item textItem(std::string_view v) { return {Item::text, 0, 0, v, nullptr}; }

    // A dictionary's entries, at most as many as a node has.
    struct Entries {
        // 15 is a node's full set: 12 required values and the optional parent, anchor and deep
        // totals. `add` does not check the limit, so a new key in a node needs larger arrays.
        std::array<Key, 15> keys{};
        std::array<Item, 15> values{};
        std::size_t count = 0;
        void add(Key key, const Item& value) {
            keys[count] = key;
            values[count] = value;
            ++count;
        }
    };

    explicit BinaryPlist(bool writing) : writing_(writing) {}

    // Integers in the format are 1, 2, 4 or 8 bytes wide: 300 takes 2. A negative number arrives
    // here as a huge unsigned one and so takes 8.
    static unsigned widthOf(std::uint64_t v) {
        if (v < (1ULL << 8)) return 1;
        if (v < (1ULL << 16)) return 2;
        if (v < (1ULL << 32)) return 4;
        return 8;
    }
    // References and offsets take as many bytes as the largest needs, not only powers of two.
    static unsigned bytesFor(std::uint64_t v) {
        // 70000 does not fit in 2 bytes and takes 3. The limit of 8 also keeps the shift below 64
        // bits, beyond which it would be undefined.
        unsigned width = 1;
        while (width < 8 && (v >> (8 * width)) != 0) ++width;
        return width;
    }
    static unsigned log2Of(unsigned width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

    // Text with a byte from 0x80 up is written as UTF-16, since type 0x5 of the format is for
    // ASCII only.
    static bool isAscii(std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    // The UTF-16 code units of text already known to be UTF-8.
    template <typename F> static void eachUnit(std::string_view s, F&& unit) {
        for (std::size_t i = 0; i < s.size();) {
            const auto b = static_cast<unsigned char>(s[i]);
            const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            std::uint32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
            for (std::size_t k = 1; k < length && i + k < s.size(); ++k)
                c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            i += length;
            // Code points above 0xFFFF take two units: 0x1F600 less 0x10000 is 0xF600, which
            // splits into D83D and DE00.
            if (c >= 0x10000) {
                c -= 0x10000;
                unit(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
                unit(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                unit(static_cast<std::uint16_t>(c));
            }
        }
    }
    // The format counts UTF-16 text in units, so a character outside the first 65536 counts twice.
    static std::size_t unitsOf(std::string_view s) {
        std::size_t units = 0;
        eachUnit(s, [&](std::uint16_t) { ++units; });
        return units;
    }

    // Must match what `marker` writes. A count of 14 takes 1 byte, 15 takes 3 and 300 takes 4: the
    // marker, the integer's own marker and its bytes.
    static std::size_t markerSize(std::uint64_t count) { return count < 15 ? 1 : 2 + widthOf(count); }
    // Has to agree with writeScalar to the byte, because the file's buffer and the place of the
    // offset table rest on these sizes.
    static std::size_t scalarSize(const Item& item) {
        switch (item.kind) {
        case Item::integer: return 1 + widthOf(static_cast<std::uint64_t>(item.number));
        // One marker byte and the 8 bytes of a double.
        case Item::real: return 9;
        case Item::boolean: return 1;
        case Item::text:
            return isAscii(item.string) ? markerSize(item.string.size()) + item.string.size()
                                        : markerSize(unitsOf(item.string)) + 2 * unitsOf(item.string);
        default: return 0;
        }
    }

    void bigEndian(std::uint64_t v, unsigned width) {
        // There is no test against the end of the buffer: layOut has given it the exact size, and
        // the check in `write` compares the cursor afterwards.
        for (unsigned k = 0; k < width; ++k) out_[at_ + k] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - k)));
        at_ += width;
    }
    void byte(std::uint8_t b) { out_[at_++] = b; }
    void marker(std::uint8_t kind, std::uint64_t count) {
        if (count < 15) {
            byte(static_cast<std::uint8_t>(kind | count));
            return;
        }
        // 15 in the lower bits announces that the count follows as an integer object, which is why
        // a count of exactly 15 cannot use the short form.
        byte(static_cast<std::uint8_t>(kind | 0x0F));
        integer(count);
    }
    void integer(std::uint64_t v) {
        const unsigned width = widthOf(v);
        byte(static_cast<std::uint8_t>(0x10 | log2Of(width)));
        bigEndian(v, width);
    }
    // Notes the current position as the start of object `number`. It must therefore run before the
    // object's first byte is written, and it puts the cursor back so that writing goes on where it
    // was.
    void placeOffset(std::uint64_t number) {
        const std::size_t here = at_;
        at_ = table_ + static_cast<std::size_t>(number) * offsetWidth_;
        bigEndian(here, offsetWidth_);
        at_ = here;
    }
    void ref(std::uint64_t number) { bigEndian(number, refWidth_); }

    void writeScalar(const Item& item, std::uint64_t number) {
        placeOffset(number);
        switch (item.kind) {
        case Item::integer: integer(static_cast<std::uint64_t>(item.number)); break;
        case Item::real: {
            std::uint64_t bits;
            std::memcpy(&bits, &item.value, sizeof bits);
            // 0x2 is the type of a real and 3 its width as a power of two, so 8 bytes follow.
            byte(0x23);
            bigEndian(bits, 8);
            break;
        }
        case Item::boolean: byte(item.number != 0 ? 0x09 : 0x08); break;
        case Item::text:
            if (isAscii(item.string)) {
                marker(0x50, item.string.size());
                std::memcpy(out_.data() + at_, item.string.data(), item.string.size());
                at_ += item.string.size();
            } else {
                // The marker takes the number of units, while each unit fills 2 bytes.
                marker(0x60, unitsOf(item.string));
                eachUnit(item.string, [&](std::uint16_t unit) { bigEndian(unit, 2); });
            }
            break;
        default: break;
        }
    }

    // Numbers the used shared objects first, sizes references, offsets and the file, and writes
    // the header, the shared objects and the trailer.
    void layOut(const BinaryPlist& counted) {
        std::array<Item, slotCount> shared{};
        std::size_t sharedBytes = 0;
        for (std::size_t slot = 0; slot < slotCount; ++slot) {
            // A shared value that the record does not contain gets neither a number nor bytes.
            if (!counted.used_[slot]) continue;
            shared[slot] = slot < keyCount       ? textItem(keyTexts[slot])
                           : slot < smallSlot    ? flagItem(slot == falseSlot + 1)
                           : slot < pastSlot     ? integerItem(static_cast<std::int64_t>(slot - smallSlot))
                                                 : realItem(distantPast);
            slots_[slot] = next_++;
            sharedBytes += scalarSize(shared[slot]);
        }
        top_ = next_++;
        // The counted objects include the top dictionary, which next_ has already passed, hence
        // the 1 taken off. With 40 shared and 100 counted objects, top_ is 40, next_ is 41 and the
        // total is 140.
        objects_ = next_ + counted.objects_ - 1;
        // Numbers start at 0, so the largest reference is one less than the total: 256 objects
        // still need only 1 byte each.
        refWidth_ = bytesFor(objects_ - 1);
        // The first pass could count references but not their bytes, as their width depends on the
        // total number of objects. Only now can the two be multiplied.
        table_ = 8 + sharedBytes + counted.bytes_ + counted.refs_ * refWidth_;
        // Every object starts before the table, so a width that holds the table's own position
        // holds every offset.
        offsetWidth_ = bytesFor(table_);
        // Filling with zeros also settles the first 6 bytes of the trailer, which are not written
        // separately.
        out_.assign(table_ + objects_ * offsetWidth_ + 32, 0);
        std::memcpy(out_.data(), "bplist00", 8);
        at_ = 8;
        for (std::size_t slot = 0; slot < slotCount; ++slot)
            if (counted.used_[slot]) writeScalar(shared[slot], slots_[slot]);
        const std::size_t body = at_;
        // 26 bytes from the end is byte 6 of the trailer, where BinaryTree's constructor reads the
        // two widths and the three numbers in this same order.
        at_ = out_.size() - 26;
        byte(static_cast<std::uint8_t>(offsetWidth_));
        byte(static_cast<std::uint8_t>(refWidth_));
        bigEndian(objects_, 8);
        bigEndian(top_, 8);
        bigEndian(table_, 8);
        // Back to the end of the shared objects, where the top dictionary has to begin.
        at_ = body;
    }

    // Both passes go through here. `number` is the object's place in the offset table and has a
    // meaning only while writing.
    void emit(const Item& item, std::uint64_t number) {
        switch (item.kind) {
        case Item::top: {
            const auto& p = *static_cast<const SuggestionScanner::Progress*>(item.of);
            Entries e;
            e.add(kRoot, textItem(p.root));
            e.add(kCutoff, realItem(p.cutoff));
            e.add(kNodes, {Item::nodes, 0, 0, {}, &p});
            e.add(kWaiting, {Item::waiting, 0, 0, {}, &p});
            dictionary(e, number);
            break;
        }
        case Item::node: {
            const auto& n = *static_cast<const SavedNode*>(item.of);
            Entries e;
            e.add(kName, textItem(n.name));
            e.add(kDepth, integerItem(n.depth));
            // A node without a parent leaves the key out altogether, and optionalInteger reads
            // that as nothing. The anchor and the deep totals work the same way.
            if (n.parent) e.add(kParent, integerItem(*n.parent));
            if (n.anchor) e.add(kAnchor, integerItem(*n.anchor));
            e.add(kBytes, integerItem(n.bytes));
            e.add(kUnused, integerItem(n.unused));
            e.add(kFiles, integerItem(n.files));
            e.add(kChanged, realItem(n.changed));
            e.add(kIsPackage, flagItem(n.isPackage));
            e.add(kIsRegenerable, flagItem(n.isRegenerable));
            e.add(kIsRepository, flagItem(n.isRepository));
            e.add(kIsSynced, flagItem(n.isSynced));
            e.add(kHoldsKept, flagItem(n.holdsKept));
            e.add(kListed, flagItem(n.listed));
            // Points into the record itself and not at a copy, so the address is still good when
            // the container is written later.
            if (n.deep) e.add(kDeep, {Item::deep, 0, 0, {}, &*n.deep});
            dictionary(e, number);
            break;
        }
        case Item::deep: {
            const auto& d = *static_cast<const SavedNode::Deep*>(item.of);
            Entries e;
            e.add(kBytes, integerItem(d.bytes));
            e.add(kUnused, integerItem(d.unused));
            e.add(kFiles, integerItem(d.files));
            e.add(kChanged, realItem(d.changed));
            e.add(kHoldsKept, flagItem(d.holdsKept));
            dictionary(e, number);
            break;
        }
        case Item::nodes: {
            const auto& p = *static_cast<const SuggestionScanner::Progress*>(item.of);
            // Items are made one at a time from their index, so no list of all folders is built
            // beside the record.
            array(p.nodes.size(), [&](std::size_t i) { return Item{Item::node, 0, 0, {}, &p.nodes[i]}; }, number);
            break;
        }
        case Item::waiting: {
            const auto& p = *static_cast<const SuggestionScanner::Progress*>(item.of);
            array(p.waiting.size(), [&](std::size_t i) { return integerItem(p.waiting[i]); }, number);
            break;
        }
        default:
            // In the counting pass `count` has already taken the size of a scalar, so there is
            // nothing left to do.
            if (writing_) writeScalar(item, number);
            break;
        }
    }

    // A value inside a container: shared objects are marked used, others counted.
    void count(const Item& item) {
        if (const auto slot = item.slot()) {
            used_[*slot] = true;
            return;
        }
        // A scalar is counted on the spot. A container goes through `emit` to `container`, which
        // counts the container itself and then its values.
        if (item.kind <= Item::text) {
            ++objects_;
            bytes_ += scalarSize(item);
        } else {
            emit(item, 0);
        }
    }

    template <typename At> void container(std::uint8_t kind, std::size_t count, const Key* keys, At&& at, std::uint64_t number) {
        if (!writing_) {
            ++objects_;
            bytes_ += markerSize(count);
            // A dictionary entry refers to a key and a value, an array entry to a value only.
            refs_ += (keys != nullptr ? 2 : 1) * count;
            for (std::size_t i = 0; i < count; ++i) {
                if (keys != nullptr) used_[keys[i]] = true;
                // The parameter `count` hides the method of the same name, so `this->` is needed.
                this->count(at(i));
            }
            return;
        }
        placeOffset(number);
        marker(kind, count);
        if (keys != nullptr)
            for (std::size_t i = 0; i < count; ++i) ref(slots_[keys[i]]);
        // The numbers of all own values are reserved before any of them is written, because a
        // nested container takes further numbers from next_.
        const std::uint64_t first = next_;
        for (std::size_t i = 0; i < count; ++i) {
            const Item item = at(i);
            const auto slot = item.slot();
            // With next_ at 50 and the second of three values shared, the references are 50, the
            // shared number and 51. next_ is then 52, from which the first value's own contents
            // are numbered.
            ref(slot ? slots_[*slot] : next_++);
        }
        std::uint64_t own = first;
        for (std::size_t i = 0; i < count; ++i) {
            // `at` is asked for each index again, so it must give the same item as in the loop
            // above, or numbers and objects would no longer match.
            const Item item = at(i);
            if (!item.slot()) emit(item, own++);
        }
    }
    void dictionary(const Entries& e, std::uint64_t number) {
        container(0xD0, e.count, e.keys.data(), [&](std::size_t i) { return e.values[i]; }, number);
    }
    // The missing keys tell `container` that it has an array, with one reference an entry.
    template <typename At> void array(std::size_t count, At&& at, std::uint64_t number) {
        container(0xA0, count, nullptr, at, number);
    }

    bool writing_;
    // Counted by the first pass.
    std::array<bool, slotCount> used_{};
    // In the counter these are the objects that are not shared; in the writer the field holds the
    // total, shared ones included.
    std::uint64_t objects_ = 0;
    std::size_t bytes_ = 0;
    // A number of references and not of bytes.
    std::size_t refs_ = 0;
    // Laid out for the second.
    std::array<std::uint64_t, slotCount> slots_{};
    // The next free object number; the shared objects take the first ones.
    std::uint64_t next_ = 0;
    std::uint64_t top_ = 0;
    unsigned refWidth_ = 1;
    unsigned offsetWidth_ = 1;
    std::size_t table_ = 0;
    // The place in `out_` where the next byte goes.
    std::size_t at_ = 0;
    Bytes out_;
};

// Checks that the values are present and of the right type, but not whether the folders form a
// tree: that is left to restore. Keys it does not know are passed over.
template <typename Tree> SavedNode decodeNode(const Tree& tree, typename Tree::Value dict) {
    expect(tree, dict, Kind::dictionary, "nodes");
    SavedNode node;
    node.name = string(tree, dict, "name");
    node.depth = integer(tree, dict, "depth");
    node.parent = optionalInteger(tree, dict, "parent");
    node.anchor = optionalInteger(tree, dict, "anchor");
    node.bytes = integer(tree, dict, "bytes");
    node.unused = integer(tree, dict, "unused");
    node.files = integer(tree, dict, "files");
    node.changed = real(tree, dict, "changed");
    node.isPackage = flag(tree, dict, "isPackage");
    node.isRegenerable = flag(tree, dict, "isRegenerable");
    node.isRepository = flag(tree, dict, "isRepository");
    node.isSynced = flag(tree, dict, "isSynced");
    node.holdsKept = flag(tree, dict, "holdsKept");
    node.listed = flag(tree, dict, "listed");
    if (const auto deep = tree.get(dict, "deep")) {
        expect(tree, *deep, Kind::dictionary, "deep");
        // The values are given by position, so their order must follow the fields of
        // SavedNode::Deep.
        node.deep = SavedNode::Deep{integer(tree, *deep, "bytes"), integer(tree, *deep, "unused"),
                                    integer(tree, *deep, "files"), real(tree, *deep, "changed"),
                                    flag(tree, *deep, "holdsKept")};
    }
    return node;
}

template <typename Tree> SuggestionScanner::Progress decodeProgress(const Tree& tree) {
    const auto top = tree.top();
    expect(tree, top, Kind::dictionary, "progress");
    SuggestionScanner::Progress progress;
    progress.root = string(tree, top, "root");
    progress.cutoff = real(tree, top, "cutoff");
    const auto list = array(tree, top, "nodes");
    // The count cannot run far beyond the data: BinaryTree has checked that so many references fit
    // in the file, and the library counts items it really holds.
    progress.nodes.reserve(tree.count(list));
    tree.each(list, [&](typename Tree::Value node) { progress.nodes.push_back(decodeNode(tree, node)); });
    const auto stack = array(tree, top, "waiting");
    // The order is kept, since `waiting` is a stack and its last entry is listed first.
    tree.each(stack, [&](typename Tree::Value index) { progress.waiting.push_back(integerOf(tree, index, "waiting")); });
    return progress;
}

} // namespace

SuggestionScanner::SavedNode::SavedNode(const Node& node, const std::function<std::int64_t(const Node*)>& indexOf,
                                        bool isListed) {
    const std::int64_t parentIndex = node.parent != nullptr ? indexOf(node.parent) : -1;
    if (parentIndex >= 0) {
        parent = parentIndex;
        // The name alone is enough, because restore joins it to the parent's path: "/a/b" is saved
        // as "b".
        name = node.path.substr(node.path.rfind('/') + 1);
    } else {
        // The root and the deep folders have no parent to rebuild a path from, so they carry the
        // whole of it.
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
    // Totals without files or kept content are left out. restore then leaves the new node's own
    // defaults in place, which are zeros and the distant past.
    if (node.deep.files > 0 || node.deep.holdsKept)
        deep = Deep{node.deep.bytes, node.deep.unused, node.deep.files, unixSeconds(node.deep.changed),
                    node.deep.holdsKept};
}

SuggestionScanner::Progress SuggestionScanner::progressOf(const std::string& root, double cutoff,
                                                          const std::vector<Node*>& kept,
                                                          const std::vector<Node*>& waiting) {
    // The kept nodes, then the deep ones still waiting, each numbered in place.
    std::int64_t count = 0;
    // restore accepts only a parent with a smaller index than its child, so `kept` must hold
    // parents before their children.
    for (const Node* node : kept) node->index = count++;
    for (const Node* node : waiting)
        if (node->depth > treeDepth) node->index = count++;
    // A node that was not numbered answers -1, which the SavedNode constructor takes as no
    // reference.
    const auto indexOf = [](const Node* node) { return node->index; };

    Progress progress;
    progress.root = root;
    progress.cutoff = cutoff;
    progress.nodes.reserve(static_cast<std::size_t>(count));
    // These two loops must follow the order of the numbering above, since an index is nothing but
    // a position in this list.
    for (const Node* node : kept) progress.nodes.emplace_back(*node, indexOf, node->listed);
    for (const Node* node : waiting)
        if (node->depth > treeDepth) progress.nodes.emplace_back(*node, indexOf, node->listed);
    // A waiting folder of depth 5 or less already has its index from `kept`, so it is saved once
    // and only referred to here.
    for (const Node* node : waiting) progress.waiting.push_back(node->index);
    // Takes the numbers back, so that a later snapshot does not find an old index on a node that
    // is no longer part of it.
    for (const Node* node : kept) node->index = -1;
    for (const Node* node : waiting) node->index = -1;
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
        // Looks inside the optional, so the callers below test for a value first. Requiring an
        // index below `i` means that the node referred to is already made and that no cycle can
        // arise.
        const auto inRange = [&](const std::optional<std::int64_t>& index) { return *index >= 0 && *index < i; };
        // The first folder, and no other, has depth 0: there is exactly one root and it comes
        // first.
        if (saved.depth < 0 || (saved.depth == 0) != (i == 0)) return std::nullopt;
        const std::optional<Date> changed = dateFromUnixSeconds(saved.changed);
        if (!changed) return std::nullopt;
        // Starts with a valid date so that a folder without deep totals passes the test two lines
        // below.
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
            // Depth and chain of parents must agree, because rollUp works level by level and would
            // add a folder wrongly if its parent were not exactly one level up.
            if (parent->depth != saved.depth - 1) return std::nullopt;
            // Below "/" the separator is already there; joining as usual would give "//name".
            path = parent->path == "/" ? "/" + saved.name : parent->path + "/" + saved.name;
        } else if (saved.depth == 0) {
            if (saved.parent || saved.anchor || !saved.name.starts_with("/")) return std::nullopt;
            path = saved.name;
        } else {
            // A deep folder is only ever saved while it waits, by its whole path below its anchor.
            if (saved.parent || !saved.anchor || !inRange(saved.anchor)) return std::nullopt;
            anchor = made[static_cast<std::size_t>(*saved.anchor)];
            // A folder of depth 7 must lie exactly 2 segments below its anchor of depth 5.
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
        // An unlisted folder keeps its parent pointer, so rollUp still adds its totals upwards,
        // but `collect` does not see it as a child.
        if (parent != nullptr && saved.listed) {
            node->listed = true;
            parent->children.push_back(node);
        }
        if (node->depth <= treeDepth) restored.kept.push_back(node);
        // Deep folders go in as well, so that a position in `made` stays equal to the index in the
        // saved list.
        made.push_back(node);
    }
    // Turns away an empty list; suggest takes the first kept node as the root.
    if (restored.kept.empty() || restored.kept.front()->depth != 0) return std::nullopt;

    std::vector<bool> isWaiting(nodes.size(), false);
    for (const std::int64_t index : waiting) {
        // An index given twice is refused, as the folder would be on the stack twice and its files
        // be counted twice.
        if (index < 0 || index >= count || isWaiting[static_cast<std::size_t>(index)]) return std::nullopt;
        isWaiting[static_cast<std::size_t>(index)] = true;
        restored.waiting.push_back(made[static_cast<std::size_t>(index)]);
    }
    // A deep folder has no place in `kept`, so one that is not waiting would be in neither list
    // and its totals would be lost.
    for (std::size_t i = 0; i < made.size(); ++i)
        if (made[i]->depth > treeDepth && !isWaiting[i]) return std::nullopt;
    // The arena moves by its pointer, so the nodes stay where they are and the pointers in both
    // lists remain valid.
    return restored;
}

Bytes SuggestionScanner::Progress::encode() const {
    // Text that is not UTF-8 would make a file the property-list library cannot read back.
    bool texts = text::isValidUtf8(root);
    // Once one text has failed, the remaining names are not examined.
    for (const SavedNode& node : nodes) texts = texts && text::isValidUtf8(node.name);
    if (!texts) throw Error("the scan's progress holds a name that is not UTF-8");
    return BinaryPlist::write(*this);
}

namespace {

SuggestionScanner::Progress decodeFrom(std::span<const std::uint8_t> data, std::function<void()> passed) {
    // The limit is that of the library, which takes the length as 32 bits; it is applied to both
    // forms alike.
    if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max())
        throw SuggestionScanner::ProgressFormatError("the progress file is empty or too large");
    if (BinaryTree::holds(data)) return decodeProgress(BinaryTree(data, std::move(passed)));
    // Only the form that BinaryTree cannot read is copied into memory, and `passed` is not called
    // for it.
    return SuggestionScanner::Progress::decode(Bytes(data.begin(), data.end()));
}

// A file mapped read-only for as long as it is decoded.
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& file) : fd_(files::openFile(file, O_RDONLY)) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throwErrno("fstat " + file.string());
        size_ = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
        // mmap refuses a length of zero. An empty file therefore stays unmapped and gives an empty
        // span, which decodeFrom reports as damaged.
        if (size_ == 0) return;
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
        // The destructor does not run when a constructor throws; here base_ is still null and
        // there is nothing to unmap.
        if (at == MAP_FAILED) throwErrno("mmap " + file.string());
        base_ = static_cast<std::uint8_t*>(at);
        ::madvise(at, size_, MADV_SEQUENTIAL);
    }
    ~MappedFile() {
        if (base_ != nullptr) ::munmap(base_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::uint8_t> bytes() const { return {base_, base_ == nullptr ? 0 : size_}; }
    // Lets the pages read so far go: they are the file's, and come back from it when read again.
    void dropPages() const {
        if (base_ != nullptr) ::madvise(base_, size_, MADV_DONTNEED);
    }

private:
    files::Fd fd_;
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace

std::optional<SuggestionScanner::Progress> SuggestionScanner::Progress::readIfPresent(const std::filesystem::path& file) {
    // Kept outside the try block so that the mapping outlives it and is still there while the
    // record is decoded.
    std::optional<MappedFile> mapped;
    try {
        mapped.emplace(file);
    } catch (const PosixError& e) {
        // Only a file that does not exist counts as no progress; a file that cannot be opened for
        // another reason is reported to the caller.
        if (e.code() == ENOENT) return std::nullopt;
        throw;
    }
    // The file is only ever replaced whole (written beside it and renamed), so the mapped one
    // stays as it is while it is read. Its pages are let go every few thousand folders: the
    // decoded record, not the file, is what the resumed scan keeps.
    return decodeFrom(mapped->bytes(), [&mapped] { mapped->dropPages(); });
}

SuggestionScanner::Progress SuggestionScanner::Progress::decode(const Bytes& data) {
    if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max())
        throw ProgressFormatError("the progress file is empty or too large");
    if (BinaryTree::holds(data)) return decodeProgress(BinaryTree(data));
    // Any other form the library reads (a record written as XML by hand, say).
    plist_t parsed = nullptr;
    // `parsed` stays null when the library cannot make sense of the data, and that is the test
    // used, not the returned code.
    plist_from_memory(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size()), &parsed);
    if (parsed == nullptr) throw ProgressFormatError("the progress file is not a property list");
    // The temporary LibraryTree owns the parsed tree until the record is complete, and frees it
    // also when a check throws.
    return decodeProgress(LibraryTree(parsed));
}

void SuggestionScanner::Progress::write(const std::filesystem::path& file) const {
    // encode runs before writeFileAtomic is entered, so a name that is not UTF-8 throws while the
    // old file is still untouched.
    files::writeFileAtomic(file, encode(), 0644);
}

} // namespace vornhale
