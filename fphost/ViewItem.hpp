/*
 * Presents one node of the view as an Item. It holds its own copies of the row, of the two
 * identifiers and of the extended attributes, so a later change to the store does not show in an
 * item already made. Name, mode and identifiers are answered straight from those members.
 */
#pragma once

#include <map>

#include "fp/Item.hpp"
#include "fphost/ViewStore.hpp"

namespace vornhale::fp {

// An item of the view as the host hands it to the extension in a creation or a
// modification: what the store holds of it now.
class ViewItem : public Item {
public:
    // The identifiers come beside the node because the row cannot supply them: its own identifier
    // may still be none, and its parent is a numeric node id.
    ViewItem(ViewNode node, ItemIdentifier identifier, ItemIdentifier parent, std::map<std::string, Bytes> attributes)
        : node_(std::move(node)), identifier_(std::move(identifier)), parent_(std::move(parent)),
          attributes_(std::move(attributes)) {}

    ItemIdentifier itemIdentifier() const override { return identifier_; }
    ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return node_.name; }
    std::optional<UniformType> contentType() const override;
    std::optional<FileSystemFlagSet> fileSystemFlags() const override;
    // Keeps the nine permission bits with setuid, setgid and sticky, and drops any file type bits:
    // 0100644 gives 0644.
    std::optional<std::uint32_t> permissions() const override { return node_.mode & 07777; }
    std::optional<std::int64_t> documentSize() const override;
    std::optional<Date> creationDate() const override;
    std::optional<Date> contentModificationDate() const override;
    std::optional<Date> lastUsedDate() const override;
    std::optional<Bytes> tagData() const override;
    std::optional<std::string> symlinkTargetPath() const override;
    std::optional<std::map<std::string, Bytes>> extendedAttributes() const override;
    std::optional<ItemVersion> itemVersion() const override;

private:
    ViewNode node_;
    ItemIdentifier identifier_;
    ItemIdentifier parent_;
    std::map<std::string, Bytes> attributes_;
};

} // namespace vornhale::fp
