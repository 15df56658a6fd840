/*
 * Checks what Item and RootItem answer for a stored record: identifiers, type, size, dates, upload
 * state, content policy, versions and extended attributes. The tests build an ItemRecord in
 * memory, set further fields on it, pass it to Item::make with an optional file row and a
 * kept-local flag, and compare the getters. They share no state, so their order does not matter.
 * The attributes test also writes to a temporary folder and needs plistutil on the machine.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/config/PolicyEvaluator.hpp"
#include "fileprovider/Item.hpp"
#include "fileprovider/ItemIdentifiers.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using namespace vornhale::testing;

using Kind = ItemRecord::Kind;

// Leaves sizes, dates, versions and attributes to be set on the returned record, before Item::make
// is called with it. An empty type makes Item find one by kind or filename extension.
ItemRecord record(std::int64_t id, std::int64_t parent, const std::string& name, Kind kind,
                  const std::string& type = {}) {
    return ItemRecord(id, parent, name, kind, type, 0);
}

FileRecord row(std::int64_t id, FileState state, std::int64_t due) {
    FileRecord file;
    file.id = static_cast<std::uint64_t>(id);
    // The same path for every row, although the upload test names its item x.dat: the expected
    // answers do not depend on the two matching.
    file.path = "f";
    file.state = state;
    file.due = due;
    return file;
}

// Copies the characters without a terminating zero, so bytes("17") is exactly two bytes.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The two special parents, trash and root, must come out as the system's container identifiers;
// any other parent is answered as its id in decimal, as 8 becomes "8" below.
TEST(Item, NamesItselfAndItsParent) {
    const auto inTrash = Item::make(record(7, ItemRecord::trash, "old.txt", Kind::file), std::nullopt, false);
    EXPECT_EQ(inTrash->itemIdentifier(), "7");
    EXPECT_EQ(inTrash->parentItemIdentifier(), fp::trashContainerItemIdentifier);
    const auto top = Item::make(record(8, ItemRecord::root, "top", Kind::folder), std::nullopt, false);
    EXPECT_EQ(top->parentItemIdentifier(), fp::rootContainerItemIdentifier);
    const auto below = Item::make(record(9, 8, "App.pkgf", Kind::folder), std::nullopt, false);
    EXPECT_EQ(below->parentItemIdentifier(), "8");
    EXPECT_EQ(below->filename(), "App.pkgf"); // the stored name, mark and all
}

TEST(Item, TypesByIdentifierByExtensionAndData) {
    struct Case {
        ItemRecord record;
        std::string type;
    };
    // Whether "md" is a known extension depends on the type table in use, so the expected type is
    // looked up and falls back to public.data when there is none.
    const auto md = fp::UniformType::withFilenameExtension("md");
    // A leading dot alone, as in .hidden, and a dot with nothing after it both count as having no
    // extension.
    const std::vector<Case> cases = {
        {record(1, 0, "a.bin", Kind::file, "public.plain-text"), "public.plain-text"},
        {record(2, 0, "notes.md", Kind::file, ""), md ? md->identifier() : "public.data"},
        {record(3, 0, "notes.md", Kind::file, "org.example.nothing"), md ? md->identifier() : "public.data"},
        {record(4, 0, "NOTES.TXT", Kind::file, ""), "public.plain-text"},
        {record(5, 0, "blob.zzqx", Kind::file, ""), "public.data"},
        {record(6, 0, "noextension", Kind::file, ""), "public.data"},
        {record(7, 0, ".hidden", Kind::file, ""), "public.data"},
        {record(8, 0, "trailing.", Kind::file, ""), "public.data"},
        {record(9, 0, "docs", Kind::folder, ""), "public.folder"},
        {record(10, 0, "docs", Kind::folder, "no.such.type"), "public.folder"},
        {record(11, 0, "Some.app", Kind::folder, "public.package"), "public.package"},
        {record(12, 0, "link", Kind::symlink, "public.plain-text"), "public.symlink"},
    };
    for (const auto& c : cases) {
        const auto type = Item::make(c.record, std::nullopt, false)->contentType();
        // Stops here on a missing type, because the next line dereferences it.
        ASSERT_TRUE(type) << c.record.name;
        EXPECT_EQ(type->identifier(), c.type) << c.record.id << " " << c.record.name;
    }
    EXPECT_EQ(fp::UniformType::withIdentifier("public.plain-text")->identifier(), "public.plain-text");
}

TEST(Item, SizesDatesFlagsAndCodes) {
    auto empty = record(1, 0, "empty", Kind::file);
    // A known size of 0 has to be answered as 0 and not as nullopt, or an empty file would look
    // like one of unknown size.
    empty.size = 0;
    EXPECT_EQ(Item::make(empty, std::nullopt, false)->documentSize(), 0);
    auto folder = record(2, 0, "f", Kind::folder);
    // Set on purpose to show that a folder's stored size is ignored.
    folder.size = 99;
    EXPECT_EQ(Item::make(folder, std::nullopt, false)->documentSize(), std::nullopt);
    EXPECT_EQ(Item::make(record(3, 0, "l", Kind::symlink), std::nullopt, false)->documentSize(), std::nullopt);

    auto full = record(4, 0, "full", Kind::file);
    full.size = 5;
    // Records hold nanoseconds while dates are compared in microseconds: the final 789 is cut off,
    // leaving 1'700'000'000'123'456.
    full.created = 1'700'000'000'123'456'789;
    full.modified = 1'600'000'000'000'000'000;
    full.flags = 2 | 8;
    full.tags = bytes("tags");
    // Two 32-bit codes share one value, the first in the upper half. Widening to 64 bits before
    // the shift matters, since shifting a 32-bit int by 32 is undefined.
    full.typeAndCreator = (std::int64_t{0x54455854} << 32) | 0x74747874;
    const auto item = Item::make(full, std::nullopt, false);
    EXPECT_EQ(item->documentSize(), 5);
    EXPECT_EQ(item->creationDate()->time_since_epoch(), std::chrono::microseconds(1'700'000'000'123'456));
    EXPECT_EQ(item->contentModificationDate()->time_since_epoch(), std::chrono::seconds(1'600'000'000));
    EXPECT_EQ(item->lastUsedDate(), std::nullopt);
    EXPECT_EQ(item->fileSystemFlags()->raw(), 10u);
    EXPECT_EQ(item->tagData(), bytes("tags"));
    EXPECT_EQ(item->symlinkTargetPath(), std::nullopt);
    EXPECT_EQ(*item->typeAndCreator() >> 32, 0x54455854u);
    EXPECT_EQ(*item->typeAndCreator() & 0xffffffffu, 0x74747874u);
    // Comparing with 0u fails for nullopt, so a record whose codes were never set must still
    // answer a value.
    EXPECT_EQ(Item::make(empty, std::nullopt, false)->typeAndCreator(), 0u);
    // 63 is the six lowest bits, and evicting must not be among them.
    EXPECT_EQ(item->capabilities()->raw(), 63u);
    EXPECT_FALSE(item->capabilities()->contains(fp::Capabilities::evicting));
    EXPECT_EQ(item->isUploading(), false);

    auto link = record(5, 0, "l", Kind::symlink);
    // A relative target is handed on as stored, not resolved against the item's folder.
    link.target = "../elsewhere";
    EXPECT_EQ(Item::make(link, std::nullopt, false)->symlinkTargetPath(), "../elsewhere");
}

// Folders and symlinks count as uploaded without a row. A file without a row does not, nor does a
// local one that is due; a local one that is never due does, as do synced and evicted ones. Eager
// download follows from the kept-local flag, a kept stash, or being local and never due, and the
// flag changes nothing for a folder.
TEST(Item, UploadStateAndContentPolicy) {
    using P = fp::ContentPolicy;
    struct Case {
        std::string name;
        Kind kind;
        std::optional<FileRecord> file;
        bool keptLocal;
        bool keepsStash;
        bool uploaded;
        P policy;
    };
    // The last case pairs with "local never due": neverDue asks for eager download in the local
    // state but not once the file is evicted.
    const std::vector<Case> cases = {
        {"folder", Kind::folder, std::nullopt, true, false, true, P::inherited},
        {"symlink", Kind::symlink, std::nullopt, false, false, true, P::inherited},
        {"no row", Kind::file, std::nullopt, false, false, false, P::inherited},
        {"no row kept local", Kind::file, std::nullopt, true, false, false, P::downloadEagerlyAndKeepDownloaded},
        {"local never due", Kind::file, row(1, FileState::local, neverDue), false, false, true,
         P::downloadEagerlyAndKeepDownloaded},
        {"local due", Kind::file, row(1, FileState::local, 1000), false, false, false, P::inherited},
        {"synced", Kind::file, row(1, FileState::synced, 0), false, false, true, P::inherited},
        {"synced kept local", Kind::file, row(1, FileState::synced, 0), true, false, true,
         P::downloadEagerlyAndKeepDownloaded},
        {"synced with stash", Kind::file, row(1, FileState::synced, 0), false, true, true,
         P::downloadEagerlyAndKeepDownloaded},
        {"evicted", Kind::file, row(1, FileState::evicted, 0), false, false, true, P::inherited},
        {"evicted never due", Kind::file, row(1, FileState::evicted, neverDue), false, false, true, P::inherited},
    };
    for (const auto& c : cases) {
        // The case's name serves as the label of a failure; the item itself has a fixed name.
        auto r = record(1, 0, "x.dat", c.kind);
        r.keepsStash = c.keepsStash;
        const auto item = Item::make(r, c.file, c.keptLocal);
        EXPECT_EQ(item->isUploaded(), c.uploaded) << c.name;
        EXPECT_EQ(item->contentPolicy(), c.policy) << c.name;
    }
}

TEST(Item, VersionsAreTheDecimalBytes) {
    auto r = record(1, 0, "v", Kind::file);
    r.contentVersion = 17;
    r.metadataVersion = 3;
    const auto version = Item::make(r, std::nullopt, false)->itemVersion();
    EXPECT_EQ(version->contentVersion, bytes("17"));
    EXPECT_EQ(version->metadataVersion, bytes("3"));
    // Too large for a double to hold exactly, so the last digit would be lost if the version were
    // formatted through floating point.
    r.contentVersion = 1'734'000'000'000'000'001;
    EXPECT_EQ(Item::make(r, std::nullopt, false)->itemVersion()->contentVersion, bytes("1734000000000000001"));
}

TEST(Item, AttributesComeFromAPropertyListOfData) {
    // Zero bytes and an empty value are included because both must survive the round trip: the
    // empty one has to come back as a key with no bytes, not vanish.
    const std::map<std::string, Bytes> attributes = {
        {"com.apple.FinderInfo", Bytes(32, 0)}, {"user.note", bytes("hello")}, {"user.empty", Bytes{}}};
    auto r = record(1, 0, "a", Kind::file);
    r.attributes = Item::propertyListOf(attributes);
    // Guards the next line, which steps eight bytes into the buffer to compare the header of a
    // binary property list.
    ASSERT_GE(r.attributes->size(), 8u);
    EXPECT_EQ(std::string(r.attributes->begin(), r.attributes->begin() + 8), "bplist00");
    EXPECT_EQ(Item::make(r, std::nullopt, false)->extendedAttributes(), attributes);

    // Written by the machine's own tool in the XML form, read the same.
    TempDir dir("vornhale-attributes");
    const auto xml = dir / "a.plist";
    writeText(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>user.note</key><data>aGVsbG8=</data></dict></plist>\n");
    const auto binary = dir / "a.bplist";
    // Without a successful conversion there is no binary file worth reading, so the test ends
    // here, also where plistutil is not installed.
    ASSERT_EQ(run("plistutil -i " + shellQuote(xml.string()) + " -o " + shellQuote(binary.string()) + " -f bin")
                  .exitCode,
              0);
    const auto text = readText(xml);
    EXPECT_EQ(Item::attributesOf(Bytes(text.begin(), text.end())), (std::map<std::string, Bytes>{{"user.note", bytes("hello")}}));
    const auto converted = readText(binary);
    EXPECT_EQ(Item::attributesOf(Bytes(converted.begin(), converted.end())),
              (std::map<std::string, Bytes>{{"user.note", bytes("hello")}}));
}

TEST(Item, AttributesThatAreNotADictionaryOfDataGiveNone) {
    // Wraps each body in a well-formed property list, so that what differs between those cases is
    // the shape of the content and not whether it parses.
    const auto lists = [](const std::string& body) {
        const auto text = "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
        return Bytes(text.begin(), text.end());
    };
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"not a property list", bytes("this is not a property list")},
        {"empty bytes", Bytes{}},
        {"truncated binary", [] {
             // A binary property list is read from the trailer at its end. Half of it still opens
             // with the right header but has lost that trailer.
             auto whole = Item::propertyListOf({{"k", bytes("v")}});
             whole.resize(whole.size() / 2);
             return whole;
         }()},
        {"an array", lists("<array><data>aGVsbG8=</data></array>")},
        {"text values", lists("<dict><key>k</key><string>v</string></dict>")},
        {"one value of another kind", lists("<dict><key>a</key><data>aGVsbG8=</data><key>b</key><integer>3</integer></dict>")},
    };
    // A single value that is not data discards the whole dictionary: in the last case the valid
    // entry "a" is dropped along with the integer "b".
    for (const auto& [name, attributes] : cases) {
        auto r = record(1, 0, "a", Kind::file);
        r.attributes = attributes;
        EXPECT_EQ(Item::make(r, std::nullopt, false)->extendedAttributes(), (std::map<std::string, Bytes>{})) << name;
    }
    // A record that never had attributes gives the same empty map as one whose attributes cannot
    // be read.
    EXPECT_EQ(Item::make(record(1, 0, "a", Kind::file), std::nullopt, false)->extendedAttributes(),
              (std::map<std::string, Bytes>{}));
}

TEST(RootItem, AnswersAsTheDomainsRoot) {
    const auto root = RootItem::make("Documents");
    EXPECT_EQ(root->itemIdentifier(), fp::rootContainerItemIdentifier);
    // The root is its own parent, so code climbing from item to parent has to stop at the root's
    // identifier; it will not meet a missing parent.
    EXPECT_EQ(root->parentItemIdentifier(), fp::rootContainerItemIdentifier);
    EXPECT_EQ(root->filename(), "Documents");
    EXPECT_EQ(root->contentType(), fp::UniformType::folder());
    // Just the two lowest bits, against the six an ordinary item has.
    EXPECT_EQ(root->capabilities()->raw(), 3u);
    // Both versions are fixed, in the same decimal bytes that Item uses for its own.
    EXPECT_EQ(root->itemVersion(), (fp::ItemVersion{bytes("1"), bytes("1")}));
    // A definite policy, where an ordinary folder answers inherited.
    EXPECT_EQ(root->contentPolicy(), fp::ContentPolicy::downloadLazily);
    EXPECT_EQ(root->namespacePolicy(), 2);
}

} // namespace
} // namespace vornhale
