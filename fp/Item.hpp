#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "fp/ItemIdentifier.hpp"
#include "fp/UniformType.hpp"
#include "platform/Error.hpp"
#include "platform/Iso8601.hpp"

namespace vornhale::fp {

// Bit sets of the item protocol, with the framework's raw values.
enum class FileSystemFlags : std::uint32_t {
    userExecutable = 1,
    userReadable = 2,
    userWritable = 4,
    hidden = 8,
    pathExtensionHidden = 16,
};

enum class Capabilities : std::uint32_t {
    reading = 1,
    writing = 2,
    reparenting = 4,
    renaming = 8,
    trashing = 16,
    deleting = 32,
    evicting = 64,
};

// The fields a creation or modification carries.
enum class ItemFields : std::uint32_t {
    contents = 1,
    filename = 2,
    parentItemIdentifier = 4,
    lastUsedDate = 8,
    tagData = 16,
    favoriteRank = 32,
    creationDate = 64,
    contentModificationDate = 128,
    fileSystemFlags = 256,
    extendedAttributes = 512,
    typeAndCreator = 1024,
};

enum class ContentPolicy : int {
    inherited = 0,
    downloadLazily = 1,
    downloadLazilyAndEvictOnRemoteUpdate = 2,
    downloadEagerlyAndKeepDownloaded = 3,
};

// A set of bits of one of the enumerations above.
template <typename Bit> class BitSet {
public:
    constexpr BitSet() = default;
    constexpr BitSet(Bit bit) : raw_(static_cast<std::uint32_t>(bit)) {}
    constexpr explicit BitSet(std::uint32_t raw) : raw_(raw) {}
    constexpr std::uint32_t raw() const { return raw_; }
    constexpr bool contains(Bit bit) const { return (raw_ & static_cast<std::uint32_t>(bit)) != 0; }
    constexpr BitSet operator|(BitSet other) const { return BitSet(raw_ | other.raw_); }
    constexpr BitSet& operator|=(BitSet other) {
        raw_ |= other.raw_;
        return *this;
    }
    bool operator==(const BitSet&) const = default;

private:
    std::uint32_t raw_ = 0;
};

using FileSystemFlagSet = BitSet<FileSystemFlags>;
using CapabilitySet = BitSet<Capabilities>;
using ItemFieldSet = BitSet<ItemFields>;

constexpr FileSystemFlagSet operator|(FileSystemFlags a, FileSystemFlags b) { return FileSystemFlagSet(a) | b; }
constexpr CapabilitySet operator|(Capabilities a, Capabilities b) { return CapabilitySet(a) | b; }
constexpr ItemFieldSet operator|(ItemFields a, ItemFields b) { return ItemFieldSet(a) | b; }

// The versions of an item's content and of its other properties, as the extension's bytes.
struct ItemVersion {
    Bytes contentVersion;
    Bytes metadataVersion;
    bool operator==(const ItemVersion&) const = default;
};

// An item as the extension describes it. Only the three names are required; a property
// an item does not answer is none, and the framework's default applies.
class Item {
public:
    virtual ~Item() = default;

    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;

    virtual std::optional<UniformType> contentType() const { return std::nullopt; }
    virtual std::optional<CapabilitySet> capabilities() const { return std::nullopt; }
    virtual std::optional<FileSystemFlagSet> fileSystemFlags() const { return std::nullopt; }
    // The item's whole permission bits (07777), for the group's and others' as well as the
    // owner's; none leaves the flags above to decide. A modification carries them with
    // fileSystemFlags.
    virtual std::optional<std::uint32_t> permissions() const { return std::nullopt; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<Date> lastUsedDate() const { return std::nullopt; }
    virtual std::optional<Bytes> tagData() const { return std::nullopt; }
    virtual std::optional<std::string> symlinkTargetPath() const { return std::nullopt; }
    // The type code in the upper 32 bits, the creator code in the lower.
    virtual std::optional<std::uint64_t> typeAndCreator() const { return std::nullopt; }
    virtual std::optional<std::map<std::string, Bytes>> extendedAttributes() const { return std::nullopt; }
    virtual std::optional<ItemVersion> itemVersion() const { return std::nullopt; }
    virtual std::optional<bool> isUploaded() const { return std::nullopt; }
    virtual std::optional<bool> isUploading() const { return std::nullopt; }
    virtual std::optional<ContentPolicy> contentPolicy() const { return std::nullopt; }
    // Only the root container answers one; the framework's raw value.
    virtual std::optional<int> namespacePolicy() const { return std::nullopt; }
};

} // namespace vornhale::fp
