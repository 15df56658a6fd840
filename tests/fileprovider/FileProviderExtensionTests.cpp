#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <future>
#include <random>

#include "RuntimeWorld.hpp"
#include "core/engine/RoomCommand.hpp"
#include "fileprovider/FileProviderExtension.hpp"
#include "fileprovider/ItemIdentifiers.hpp"
#include "fphost/DomainView.hpp"

namespace vornhale {
namespace {

using namespace vornhale::testing;

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// A template as the system hands one over: only what a test sets.
struct Template : fp::Item {
    fp::ItemIdentifier identifier = "new";
    fp::ItemIdentifier parent = fp::rootContainerItemIdentifier;
    std::string name = "t";
    std::optional<fp::UniformType> type;
    std::optional<std::int64_t> size;
    std::optional<Date> modified;
    std::optional<std::string> target;
    fp::ItemIdentifier itemIdentifier() const override { return identifier; }
    fp::ItemIdentifier parentItemIdentifier() const override { return parent; }
    std::string filename() const override { return name; }
    std::optional<fp::UniformType> contentType() const override { return type; }
    std::optional<std::int64_t> documentSize() const override { return size; }
    std::optional<Date> contentModificationDate() const override { return modified; }
    std::optional<std::string> symlinkTargetPath() const override { return target; }
};

class ExtensionTest : public RuntimeTest {
protected:
    fp::ExtensionFactory& extensions() override { return factory_; }

    void SetUp() override {
        RuntimeTest::SetUp();
        // The runtime the mount booted talks to the host's own manager; the test's one counts.
        RoomRuntime::stopAll();
    }

    void TearDown() override {
        runtime_.reset();
        RuntimeTest::TearDown();
    }

    // The folder's runtime, held by the test for reading the tables.
    RoomRuntime& runtime() {
        if (!runtime_) runtime_ = std::shared_ptr<RoomRuntime>(RoomRuntime::acquire(domain).get(), [](RoomRuntime* r) {
                                 r->relinquish();
                             });
        return *runtime_;
    }
    std::optional<ItemRecord> itemAt(const std::string& path) { return runtime().replica().items().itemAtPath(path); }
    std::optional<std::int64_t> stateOf(const std::string& path) {
        const auto rows =
            runtime().replica().store().db()->query("SELECT state FROM files WHERE path = ?", path);
        if (rows.empty()) return std::nullopt;
        return rows.front().at(0).integer();
    }

    FileProviderExtensionFactory factory_;

private:
    std::shared_ptr<RoomRuntime> runtime_;
};

TEST_F(ExtensionTest, FilesWrittenThroughTheViewAreUploadedFreedAndReadBackWhole) {
    const auto a = randomBytes(300000, 1), b = randomBytes(70000, 2);
    writeText(visible() / "a.bin", a);
    fs::create_directory(visible() / "d");
    writeText(visible() / "d" / "b.bin", b);
    fs::create_symlink("a.bin", visible() / "l");

    ASSERT_TRUE(within(20s, [&] { return itemAt("a.bin") && itemAt("d/b.bin") && itemAt("l") && itemAt("d"); }));
    EXPECT_EQ(itemAt("d")->kind, ItemRecord::Kind::folder);
    EXPECT_EQ(itemAt("l")->kind, ItemRecord::Kind::symlink);
    EXPECT_EQ(itemAt("l")->target, "a.bin");
    EXPECT_EQ(itemAt("a.bin")->size, static_cast<std::int64_t>(a.size()));

    ASSERT_TRUE(within(20s, [&] { return stateOf("a.bin") && stateOf("d/b.bin"); })) << "the engine has the files";
    const auto command = RoomCommand(RoomCommand::Operation::uploadNow, "").send(layout(), domain.identifier);
    ASSERT_TRUE(within(10s, [&] { return !fs::exists(command); })) << "the engine took the command";
    // New files wait for the writes to settle before they upload.
    ASSERT_TRUE(within(90s, [&] { return stateOf("a.bin") == 1 && stateOf("d/b.bin") == 1; }))
        << sqliteReadOnly(layout().database(), "SELECT path, state, due FROM files").output;
    EXPECT_TRUE(within(10s, [&] {
        return !runtime().replica().hasStash(itemAt("a.bin")->id) && !runtime().replica().hasStash(itemAt("d/b.bin")->id);
    })) << "an uploaded file keeps no stash copy";

    struct stat before {};
    ASSERT_EQ(::stat((visible() / "a.bin").c_str(), &before), 0);
    RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)).send(layout(), domain.identifier);
    ASSERT_TRUE(within(30s, [&] { return stateOf("a.bin") == 2 && stateOf("d/b.bin") == 2; }));
    for (const auto* name : {"a.bin", "d/b.bin"}) {
        const auto path = visible() / name;
        EXPECT_TRUE(within(10s, [&] {
            return ::getxattr(path.c_str(), fp::DomainView::datalessAttribute, nullptr, 0) >= 0;
        })) << name << " is dataless in the view";
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_blocks, 0) << name;
    }
    struct stat freed {};
    ASSERT_EQ(::stat((visible() / "a.bin").c_str(), &freed), 0);
    EXPECT_EQ(freed.st_size, before.st_size);
    EXPECT_EQ(freed.st_mtim.tv_sec, before.st_mtim.tv_sec);

    EXPECT_EQ(readText(visible() / "a.bin"), a);
    EXPECT_EQ(readText(visible() / "d" / "b.bin"), b);
    EXPECT_TRUE(within(10s, [&] { return stateOf("a.bin") == 1 && stateOf("d/b.bin") == 1; }))
        << "the read brought the engine's rows back to synced";
}

TEST_F(ExtensionTest, RenamesAndDeletionsReachTheTables) {
    writeText(visible() / "a.txt", "alpha");
    ASSERT_TRUE(within(20s, [&] { return itemAt("a.txt").has_value(); }));
    const auto id = itemAt("a.txt")->id;
    fs::rename(visible() / "a.txt", visible() / "b.txt");
    ASSERT_TRUE(within(20s, [&] { return itemAt("b.txt") && !itemAt("a.txt"); }));
    EXPECT_EQ(itemAt("b.txt")->id, id);
    EXPECT_TRUE(within(10s, [&] { return stateOf("b.txt").has_value() && !stateOf("a.txt"); }));
    fs::remove(visible() / "b.txt");
    ASSERT_TRUE(within(20s, [&] { return !runtime().replica().items().item(id); }));
    EXPECT_TRUE(within(10s, [&] { return !stateOf("b.txt"); }));
}

class ObjectTest : public ExtensionTest {
protected:
    static fp::ItemVersion none() { return {}; }
};

TEST_F(ObjectTest, TheRootIsNamedAfterTheFolderAndCannotBeChanged) {
    FileProviderExtension extension(domain);
    std::shared_ptr<const fp::Item> root;
    extension.item(fp::rootContainerItemIdentifier, [&](auto item, auto error) {
        ASSERT_FALSE(error);
        root = item;
    });
    ASSERT_TRUE(root);
    EXPECT_EQ(root->filename(), "Docs");

    for (const auto& identifier : {fp::trashContainerItemIdentifier, fp::ItemIdentifier("0"), fp::ItemIdentifier("77")}) {
        std::optional<fp::Error> failure;
        extension.item(identifier, [&](auto item, auto error) {
            EXPECT_FALSE(item);
            failure = error;
        });
        ASSERT_TRUE(failure) << identifier;
        EXPECT_TRUE(failure->is(fp::ErrorDomain::fileProvider, fp::fileProviderCode::noSuchItem)) << identifier;
    }

    const auto before = runtime().replica().items().sequence();
    std::optional<fp::Error> deleted = fp::Error::cocoa(1);
    extension.deleteItem(fp::rootContainerItemIdentifier, none(), {}, [&](auto error) { deleted = error; });
    EXPECT_FALSE(deleted);
    Template change;
    change.identifier = fp::rootContainerItemIdentifier;
    change.name = "Other";
    std::shared_ptr<const fp::Item> answered;
    extension.modifyItem(change, none(), fp::ItemFields::filename, std::nullopt, {},
                         [&](auto item, auto, auto, auto error) {
                             EXPECT_FALSE(error);
                             answered = item;
                         });
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->filename(), "Docs");
    EXPECT_EQ(runtime().replica().items().sequence(), before);
}

TEST_F(ObjectTest, ACreationOfATakenNameAnswersTheCollisionWithTheItemThere) {
    FileProviderExtension extension(domain);
    const auto existing = createFile(runtime(), "x.txt", "one");
    Template folder;
    folder.name = "x.txt";
    folder.type = fp::UniformType::folder();
    std::optional<fp::Error> failure;
    extension.createItem(folder, fp::ItemFields::filename, std::nullopt, {}, [&](auto item, auto, auto, auto error) {
        EXPECT_FALSE(item);
        failure = error;
    });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is(fp::ErrorDomain::fileProvider, fp::fileProviderCode::filenameCollision));
    ASSERT_TRUE(failure->collidingItem());
    EXPECT_EQ(failure->collidingItem()->itemIdentifier(), std::to_string(existing.id));
}

TEST_F(ObjectTest, TemplatesBecomeRecordsOfTheirType) {
    Template plain;
    auto record = FileProviderExtension::makeItemRecord(plain, {}, false);
    EXPECT_EQ(record.kind, ItemRecord::Kind::file);
    EXPECT_EQ(record.type, fp::UniformType::data().identifier());
    EXPECT_EQ(record.flags, 6);

    Template bundle;
    bundle.type = fp::UniformType::folder();
    record = FileProviderExtension::makeItemRecord(bundle, {}, true);
    EXPECT_EQ(record.kind, ItemRecord::Kind::file);
    EXPECT_TRUE(record.isPackage);
    record = FileProviderExtension::makeItemRecord(bundle, {}, false);
    EXPECT_EQ(record.kind, ItemRecord::Kind::folder);
    EXPECT_EQ(record.flags, 7);

    Template link;
    link.type = fp::UniformType::symbolicLink();
    link.target = "../t";
    record = FileProviderExtension::makeItemRecord(link, {}, false);
    EXPECT_EQ(record.kind, ItemRecord::Kind::symlink);
    EXPECT_EQ(record.target, "../t");

    Template orphan;
    orphan.parent = "nowhere";
    try {
        FileProviderExtension::makeItemRecord(orphan, {}, false);
        FAIL() << "a parent without an id was taken";
    } catch (const fp::Error& error) {
        EXPECT_EQ(error.nonexistentItemIdentifier(), "nowhere");
    }
}

TEST_F(ObjectTest, DatesAreWholeNanosecondsAndOutOfRangeOnesAreLeftOut) {
    using std::chrono::microseconds;
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(1'700'000'000'123'456))),
              1'700'000'000'123'456'000);
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(-1))), -1000);
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(std::numeric_limits<std::int64_t>::max() / 10))),
              std::nullopt);
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(std::numeric_limits<std::int64_t>::min() / 10))),
              std::nullopt);
}

TEST_F(ObjectTest, AnEmptyContentChangeIgnoresAPlantedSharedFile) {
    const TempDir shared("vornhale-shared-tmp");
    ::setenv("TMPDIR", shared.path().c_str(), 1);
    writeText(shared.path() / "vornhale-empty", "planted bytes");

    FileProviderExtension extension(domain);
    const auto file = createFile(runtime(), "e.txt", "something");
    Template change;
    change.identifier = std::to_string(file.id);
    change.name = "e.txt";
    change.size = 0;
    std::shared_ptr<const fp::Item> answered;
    extension.modifyItem(change, none(), fp::ItemFields::contents, std::nullopt, {},
                         [&](auto item, auto, auto, auto error) {
                             EXPECT_FALSE(error) << (error ? error->description() : "");
                             answered = item;
                         });
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(answered);
    EXPECT_EQ(runtime().replica().items().item(file.id)->size, 0);
    if (runtime().replica().hasStash(file.id)) {
        EXPECT_EQ(readText(runtime().replica().stashURL(file.id)), "");
    }

    // Our own file is made again once it is no longer an empty file of ours.
    const auto empty = FileProviderExtension::emptyContentFile();
    EXPECT_NE(empty.parent_path(), shared.path());
    EXPECT_EQ(fs::status(empty.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    writeText(empty, "tampered");
    EXPECT_EQ(readText(FileProviderExtension::emptyContentFile()), "");
    fs::remove(empty);
    fs::create_symlink(shared.path() / "vornhale-empty", empty);
    const auto again = FileProviderExtension::emptyContentFile();
    EXPECT_FALSE(fs::is_symlink(again));
    EXPECT_EQ(readText(again), "");
}

TEST_F(ObjectTest, AfterInvalidateEveryCallIsUnavailableAndTheUserIsGone) {
    auto extension = std::make_unique<FileProviderExtension>(domain);
    const auto users = runtime().users();
    extension->invalidate();
    EXPECT_EQ(runtime().users(), users - 1);
    std::optional<fp::Error> failure;
    extension->item(fp::rootContainerItemIdentifier, [&](auto, auto error) { failure = error; });
    ASSERT_TRUE(failure);
    const auto unavailable = fileProviderError(Unavailable(domain.identifier, "x"));
    EXPECT_TRUE(failure->is(unavailable.domain(), unavailable.code()));
}

TEST_F(ObjectTest, WhileRetiringEveryCallIsUnavailable) {
    FileProviderExtension extension(domain);
    writeText(layout().retiring(), "{}");
    std::optional<fp::Error> failure;
    extension.item(fp::rootContainerItemIdentifier, [&](auto, auto error) { failure = error; });
    ASSERT_TRUE(failure);
    EXPECT_THROW(extension.enumerator(fp::workingSetItemIdentifier), fp::Error);
    std::optional<fp::Error> fetched;
    extension.fetchContents("1", std::nullopt, [&](auto url, auto, auto error) {
        EXPECT_FALSE(url);
        fetched = error;
    });
    EXPECT_TRUE(fetched);
}

TEST_F(ObjectTest, TheEndOfAnImportRemovesItsMark) {
    FileProviderExtension extension(domain);
    writeText(layout().importing(), "{}");
    bool completed = false;
    extension.importDidFinish([&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_FALSE(fs::exists(layout().importing()));
}

TEST_F(ObjectTest, FetchingAFolderOrAnUnknownItemFindsNoSuchItem) {
    FileProviderExtension extension(domain);
    ItemRecord folder(0, ItemRecord::root, "sub", ItemRecord::Kind::folder, "public.folder", 7);
    const auto sub = runtime().replica().create(folder, std::nullopt, false);
    for (const auto& identifier : {std::to_string(sub.id), std::string("999"), std::string("zz")}) {
        std::optional<fp::Error> failure;
        extension.fetchContents(identifier, std::nullopt, [&](auto url, auto, auto error) {
            EXPECT_FALSE(url);
            failure = error;
        });
        ASSERT_TRUE(failure) << identifier;
        EXPECT_TRUE(failure->is(fp::ErrorDomain::fileProvider, fp::fileProviderCode::noSuchItem)) << identifier;
    }
}

TEST_F(ObjectTest, AFetchHandsOverTheContentAndAnItem) {
    FileProviderExtension extension(domain);
    const auto file = createFile(runtime(), "f.txt", "fetched bytes");
    std::promise<std::pair<std::optional<fs::path>, std::optional<fp::Error>>> answer;
    const auto progress = extension.fetchContents(std::to_string(file.id), std::nullopt,
                                                  [&](auto url, auto item, auto error) {
                                                      EXPECT_EQ(item != nullptr, !error);
                                                      answer.set_value({url, error});
                                                  });
    const auto [url, error] = answer.get_future().get();
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(url);
    EXPECT_EQ(readText(*url), "fetched bytes");
    EXPECT_EQ(progress->completedUnitCount(), progress->totalUnitCount());
    fs::remove(*url);
}

} // namespace
} // namespace vornhale
