/*
 * Turns one row of the item tables into what the system asks of a file or folder. Each getter
 * works out its answer on demand from the record, the engine's file row and the keep-local flag
 * that were moved in at construction, so an item reads no store and a changed row needs a new
 * item. Extended attributes pass through a pair of property list converters built on libplist's C
 * interface, where smart pointers free what the library hands out. The root folder has no row
 * behind it and answers with constants and its name.
 */
#include "fileprovider/Item.hpp"

#include <climits>

#include <plist/plist.h>

#include "core/config/PolicyEvaluator.hpp"
#include "fileprovider/ItemIdentifiers.hpp"

namespace vornhale {

namespace {

using Plist = std::unique_ptr<void, decltype(&plist_free)>;

// Versions travel as decimal text, so 12 becomes the two bytes "12".
Bytes utf8(std::int64_t number) {
    const auto text = std::to_string(number);
    return Bytes(text.begin(), text.end());
}

// Gives the part after the last dot: "a.tar.gz" yields "gz". A leading dot marks a hidden name and
// not an extension, so ".profile" yields nothing, as does a name ending in a dot.
std::string extensionOf(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

} // namespace

std::shared_ptr<const Item> Item::make(ItemRecord record, std::optional<FileRecord> file, bool keptLocal) {
    return std::shared_ptr<const Item>(new Item(std::move(record), std::move(file), keptLocal));
}

fp::ItemIdentifier Item::itemIdentifier() const { return vornhale::itemIdentifier(record_.id); }

fp::ItemIdentifier Item::parentItemIdentifier() const { return vornhale::itemIdentifier(record_.parent); }

// The order matters: a symlink is settled before its stored type is looked at, then a stored type
// that resolves wins over the guesses. Only a record without one falls back to folder, then to the
// name's extension, then to plain data.
std::optional<fp::UniformType> Item::contentType() const {
    if (record_.kind == ItemRecord::Kind::symlink) return fp::UniformType::symbolicLink();
    if (auto named = fp::UniformType::withIdentifier(record_.type)) return named;
    if (record_.isFolder()) return fp::UniformType::folder();
    const auto extension = extensionOf(record_.name);
    if (!extension.empty())
        if (auto byExtension = fp::UniformType::withFilenameExtension(extension, fp::UniformType::data()))
            return byExtension;
    return fp::UniformType::data();
}

std::optional<fp::CapabilitySet> Item::capabilities() const {
    using C = fp::Capabilities;
    return C::reading | C::writing | C::reparenting | C::renaming | C::trashing | C::deleting;
}

std::optional<fp::FileSystemFlagSet> Item::fileSystemFlags() const {
    return fp::FileSystemFlagSet(static_cast<std::uint32_t>(record_.flags));
}

std::optional<std::uint32_t> Item::permissions() const {
    if (!record_.mode) return std::nullopt;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // 0100644 becomes 0644.
    return static_cast<std::uint32_t>(*record_.mode) & 07777;
}

std::optional<std::int64_t> Item::documentSize() const {
    if (!record_.isFile()) return std::nullopt;
    return record_.size;
}

std::optional<std::uint64_t> Item::typeAndCreator() const {
    return static_cast<std::uint64_t>(record_.typeAndCreator.value_or(0));
}

std::optional<std::map<std::string, Bytes>> Item::extendedAttributes() const {
    // No stored attributes are reported as an empty dictionary, not as an unknown value.
    if (!record_.attributes) return std::map<std::string, Bytes>{};
    return attributesOf(*record_.attributes);
}

std::optional<fp::ItemVersion> Item::itemVersion() const {
    return fp::ItemVersion{utf8(record_.contentVersion), utf8(record_.metadataVersion)};
}

bool Item::neverUploaded() const {
    return file_ && file_->state == FileState::local && file_->due == neverDue;
}

std::optional<bool> Item::isUploaded() const {
    if (!record_.isFile()) return true;
    if (!file_) return false;
    // A local row that is due never counts as uploaded, since no upload of it is to come. A file
    // without an engine row was answered above as not uploaded.
    return file_->state != FileState::local || file_->due == neverDue;
}

std::optional<fp::ContentPolicy> Item::contentPolicy() const {
    if (!record_.isFile()) return fp::ContentPolicy::inherited;
    // Any one of the three reasons is enough to hold the content on disk; other files take the
    // policy of their parent.
    if (neverUploaded() || keptLocal_ || record_.keepsStash) return fp::ContentPolicy::downloadEagerlyAndKeepDownloaded;
    return fp::ContentPolicy::inherited;
}

std::optional<Date> Item::dateOf(const std::optional<std::int64_t>& nanoseconds) {
    if (!nanoseconds) return std::nullopt;
    // Division drops what is below a microsecond, rounding toward zero: 1999 nanoseconds become 1
    // microsecond.
    return Date(std::chrono::microseconds(*nanoseconds / 1000));
}

std::map<std::string, Bytes> Item::attributesOf(const Bytes& propertyList) {
    std::map<std::string, Bytes> attributes;
    // The parser takes a 32-bit length, so a larger list is refused here before the cast below
    // could cut its size.
    if (propertyList.empty() || propertyList.size() > UINT32_MAX) return attributes;
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(propertyList.data()),
                      static_cast<std::uint32_t>(propertyList.size()), &root);
    if (!root) return attributes;
    // Owns the whole tree from here on, so each return below frees it. The values met in the loop
    // belong to the tree and must not be freed on their own.
    const Plist held(root, &plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return attributes;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root, &iterator);
    if (!iterator) return attributes;
    const std::unique_ptr<void, decltype(&std::free)> heldIterator(iterator, &std::free);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, iterator, &key, &value);
        // A null key is how the iterator reports its end.
        if (!key) break;
        const std::unique_ptr<char, decltype(&std::free)> heldKey(key, &std::free);
        // Another shape anywhere makes the whole dictionary unreadable.
        if (!value || plist_get_node_type(value) != PLIST_DATA) return {};
        char* data = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(value, &data, &length);
        const std::unique_ptr<char, decltype(&std::free)> heldData(data, &std::free);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        // The bytes are copied because the buffer is freed at the end of this pass. An empty value
        // keeps its key.
        attributes[key] = length ? Bytes(bytes, bytes + length) : Bytes{};
    }
    return attributes;
}

Bytes Item::propertyListOf(const std::map<std::string, Bytes>& attributes) {
    const Plist root(plist_new_dict(), &plist_free);
    // The dictionary takes over each new data node, so freeing the root frees them too.
    for (const auto& [key, value] : attributes)
        plist_dict_set_item(root.get(), key.c_str(),
                            plist_new_data(reinterpret_cast<const char*>(value.data()), value.size()));
    char* data = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &data, &length);
    const std::unique_ptr<char, decltype(&std::free)> held(data, &std::free);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // When nothing could be written the result is empty bytes, which attributesOf reads back as no
    // attributes.
    return data ? Bytes(bytes, bytes + length) : Bytes{};
}

std::shared_ptr<const RootItem> RootItem::make(std::string name) {
    return std::shared_ptr<const RootItem>(new RootItem(std::move(name)));
}

// Unlike other items, the root offers no renaming, moving, trashing or deleting.
std::optional<fp::CapabilitySet> RootItem::capabilities() const {
    return fp::Capabilities::reading | fp::Capabilities::writing;
}

// Both parts are constant, so the root never looks changed to the system.
std::optional<fp::ItemVersion> RootItem::itemVersion() const { return fp::ItemVersion{Bytes{'1'}, Bytes{'1'}}; }

} // namespace vornhale
