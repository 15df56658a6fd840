/*
 * Presents a view node and its attributes as an item, computing each answer from the stored node
 * when asked. An empty optional means that the property does not apply or is not set.
 */
#include "fphost/ViewItem.hpp"

#include "fphost/DomainView.hpp"

namespace vornhale::fp {

namespace {

// Drops the part below a microsecond, rounding toward zero: 1999 ns becomes 1 µs.
Date dateOf(std::int64_t nanoseconds) { return Date(std::chrono::microseconds(nanoseconds / 1000)); }

} // namespace

std::optional<UniformType> ViewItem::contentType() const {
    switch (node_.kind) {
    case NodeKind::folder:
        return UniformType::folder(); // Linux has no packages
    case NodeKind::link:
        return UniformType::symbolicLink();
    case NodeKind::file:
        break;
    }
    const auto extension = fs::path(node_.name).extension().string();
    // The extension includes its dot, so "a." gives just "." and counts as none, as does
    // ".profile", whose extension is empty. "report.pdf" is looked up as "pdf".
    if (extension.size() > 1)
        if (auto type = UniformType::withFilenameExtension(extension.substr(1))) return type;
    return UniformType::data();
}

std::optional<FileSystemFlagSet> ViewItem::fileSystemFlags() const {
    FileSystemFlagSet flags;
    // Only the owner's bits count: mode 0540 gives readable and executable, whatever the group may
    // do.
    if (node_.mode & 0400) flags |= FileSystemFlags::userReadable;
    if (node_.mode & 0200) flags |= FileSystemFlags::userWritable;
    if (node_.mode & 0100) flags |= FileSystemFlags::userExecutable;
    if (!node_.name.empty() && node_.name[0] == '.') flags |= FileSystemFlags::hidden;
    return flags;
}

std::optional<std::int64_t> ViewItem::documentSize() const {
    if (node_.kind != NodeKind::file) return std::nullopt;
    return node_.size;
}

std::optional<Date> ViewItem::creationDate() const { return dateOf(node_.created); }
std::optional<Date> ViewItem::contentModificationDate() const { return dateOf(node_.modified); }
std::optional<Date> ViewItem::lastUsedDate() const { return dateOf(node_.accessed); }

std::optional<Bytes> ViewItem::tagData() const {
    const auto found = attributes_.find(DomainView::tagsAttribute);
    // Absent tags give no value, while an attribute that is present but empty gives empty bytes.
    if (found == attributes_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> ViewItem::symlinkTargetPath() const {
    if (node_.kind != NodeKind::link) return std::nullopt;
    return node_.target;
}

std::optional<std::map<std::string, Bytes>> ViewItem::extendedAttributes() const {
    // Works on a copy, so tagData still finds the tags afterwards.
    auto attributes = attributes_;
    attributes.erase(DomainView::tagsAttribute); // they travel as the tag data
    return attributes;
}

std::optional<ItemVersion> ViewItem::itemVersion() const {
    return ItemVersion{node_.contentVersion, node_.metadataVersion};
}

} // namespace vornhale::fp
