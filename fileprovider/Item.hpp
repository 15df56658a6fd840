#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/record/FileRecord.hpp"
#include "fileprovider/ItemRecord.hpp"
#include "fp/Item.hpp"

namespace vornhale {

// What the system is told of one item of the item tables: a snapshot of its row, the
// engine's row of a file and whether the file is to stay on disk. Never changes.
class Item : public fp::Item {
public:
    // `keptLocal`: the policy does not let the file be freed, or the folder is being given
    // back while the file is not freed.
    static std::shared_ptr<const Item> make(ItemRecord record, std::optional<FileRecord> file, bool keptLocal);

    const ItemRecord& record() const { return record_; }
    const std::optional<FileRecord>& file() const { return file_; }
    bool keptLocal() const { return keptLocal_; }

    fp::ItemIdentifier itemIdentifier() const override;
    fp::ItemIdentifier parentItemIdentifier() const override;
    std::string filename() const override { return record_.name; }
    std::optional<fp::UniformType> contentType() const override;
    std::optional<fp::CapabilitySet> capabilities() const override;
    std::optional<fp::FileSystemFlagSet> fileSystemFlags() const override;
    std::optional<std::uint32_t> permissions() const override;
    std::optional<std::int64_t> documentSize() const override;
    std::optional<Date> creationDate() const override { return dateOf(record_.created); }
    std::optional<Date> contentModificationDate() const override { return dateOf(record_.modified); }
    std::optional<Date> lastUsedDate() const override { return dateOf(record_.lastUsed); }
    std::optional<Bytes> tagData() const override { return record_.tags; }
    std::optional<std::string> symlinkTargetPath() const override { return record_.target; }
    std::optional<std::uint64_t> typeAndCreator() const override;
    std::optional<std::map<std::string, Bytes>> extendedAttributes() const override;
    std::optional<fp::ItemVersion> itemVersion() const override;
    std::optional<bool> isUploaded() const override;
    std::optional<bool> isUploading() const override { return false; }
    std::optional<fp::ContentPolicy> contentPolicy() const override;

    // Nanoseconds since 1970 as a date.
    static std::optional<Date> dateOf(const std::optional<std::int64_t>& nanoseconds);
    // A binary, XML or text property list holding a dictionary from text to data; an empty
    // dictionary for anything else.
    static std::map<std::string, Bytes> attributesOf(const Bytes& propertyList);
    // The binary property list of such a dictionary.
    static Bytes propertyListOf(const std::map<std::string, Bytes>& attributes);

private:
    Item(ItemRecord record, std::optional<FileRecord> file, bool keptLocal)
        : record_(std::move(record)), file_(std::move(file)), keptLocal_(keptLocal) {}

    // A file the policy never uploads: a local row due never.
    bool neverUploaded() const;

    const ItemRecord record_;
    const std::optional<FileRecord> file_;
    const bool keptLocal_;
};

// The domain's root folder, named after the kept folder.
class RootItem : public fp::Item {
public:
    static std::shared_ptr<const RootItem> make(std::string name);

    const std::string& name() const { return name_; }

    fp::ItemIdentifier itemIdentifier() const override { return fp::rootContainerItemIdentifier; }
    fp::ItemIdentifier parentItemIdentifier() const override { return fp::rootContainerItemIdentifier; }
    std::string filename() const override { return name_; }
    std::optional<fp::UniformType> contentType() const override { return fp::UniformType::folder(); }
    std::optional<fp::CapabilitySet> capabilities() const override;
    std::optional<fp::ItemVersion> itemVersion() const override;
    std::optional<fp::ContentPolicy> contentPolicy() const override { return fp::ContentPolicy::downloadLazily; }
    std::optional<int> namespacePolicy() const override { return 2; }

private:
    explicit RootItem(std::string name) : name_(std::move(name)) {}

    const std::string name_;
};

} // namespace vornhale
