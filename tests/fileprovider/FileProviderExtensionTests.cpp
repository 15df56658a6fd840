/*
 * Exercises the extension that serves a folder, first through the mounted view with ordinary file
 * calls and then by calling its methods directly. ExtensionTest adds a runtime, acquired on first
 * use, for reading the item and file tables; ObjectTest builds extension objects on the same
 * domain, so both sides share that runtime. Tests through the view write, send the engine a
 * command and poll the tables, because the work goes on in the background. Direct tests take the
 * answer from a completion handler and compare it with the tables. HeldFetchTest joins both ways:
 * it pauses a download at the storage and records how the fetch was answered.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <future>
#include <random>

#include "ItemTemplate.hpp"
#include "RuntimeWorld.hpp"
#include "Vornhale/Model/TestStorages.hpp"
#include "core/engine/RoomCommand.hpp"
#include "fileprovider/FileProviderExtension.hpp"
#include "fileprovider/ItemIdentifiers.hpp"
#include "fphost/DomainView.hpp"

namespace vornhale {
namespace {

using namespace vornhale::testing;

// The same seed gives the same bytes on every run, so a failure repeats. Each draw has 32 bits, of
// which the cast keeps the low 8. Files get different seeds, so content swapped between two of
// them shows up.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// Holds at most one runtime for reading tables. While it is held it counts as a user beside the
// extensions under test.
class ExtensionTest : public RuntimeTest {
protected:
    // Virtual, so that HeldFetchTest can put a recording factory in place of this one.
    fp::ExtensionFactory& extensions() override { return factory_; }

    void SetUp() override {
        RuntimeTest::SetUp();
        // The runtime the mount booted talks to the host's own manager; the test's one counts.
        RoomRuntime::stopAll();
    }

    // The hold goes before the base tears its world down, or this test would still be a user of
    // the runtime at that point.
    void TearDown() override {
        runtime_.reset();
        RuntimeTest::TearDown();
    }

    // The folder's runtime, held by the test for reading the tables.
    RoomRuntime& runtime() {
        // The get() blocks until the runtime is ready. The deleter relinquishes instead of
        // deleting, since the test is only one of the users. After releaseRuntime() the next call
        // acquires anew, so a reference kept from before must not be used.
        if (!runtime_) runtime_ = std::shared_ptr<RoomRuntime>(RoomRuntime::acquire(domain).get(), [](RoomRuntime* r) {
                                 r->relinquish();
                             });
        return *runtime_;
    }
    std::optional<ItemRecord> itemAt(const std::string& path) { return runtime().replica().items().itemAtPath(path); }
    // Reads the engine's row, which is apart from the item record and may appear later than it. No
    // row gives nullopt, so a bare `stateOf(p)` asks whether a row exists, even one in state 0,
    // while `stateOf(p) == 1` is simply false for a missing row.
    std::optional<std::int64_t> stateOf(const std::string& path) {
        const auto rows =
            runtime().replica().store().db()->query("SELECT state FROM files WHERE path = ?", path);
        if (rows.empty()) return std::nullopt;
        return rows.front().at(0).integer();
    }

    // Lets go of the test's hold on the runtime, so that a stop ends it.
    void releaseRuntime() { runtime_.reset(); }

    FileProviderExtensionFactory factory_;

private:
    std::shared_ptr<RoomRuntime> runtime_;
};

// Follows two files round the whole cycle as their rows show it: state 1 once uploaded, 2 once
// freed, and 1 again after a read has brought the content back.
TEST_F(ExtensionTest, FilesWrittenThroughTheViewAreUploadedFreedAndReadBackWhole) {
    const auto a = randomBytes(300000, 1), b = randomBytes(70000, 2);
    writeText(visible() / "a.bin", a);
    fs::create_directory(visible() / "d");
    writeText(visible() / "d" / "b.bin", b);
    fs::create_symlink("a.bin", visible() / "l");

    // A fatal check, because the lines below dereference these optionals without looking.
    ASSERT_TRUE(within(20s, [&] { return itemAt("a.bin") && itemAt("d/b.bin") && itemAt("l") && itemAt("d"); }));
    EXPECT_EQ(itemAt("d")->kind, ItemRecord::Kind::folder);
    EXPECT_EQ(itemAt("l")->kind, ItemRecord::Kind::symlink);
    // The target is kept as the relative text the link was made with, not resolved against the
    // folder.
    EXPECT_EQ(itemAt("l")->target, "a.bin");
    EXPECT_EQ(itemAt("a.bin")->size, static_cast<std::int64_t>(a.size()));

    // The command goes out only once both rows exist, so the engine has both files to upload when
    // it takes it.
    ASSERT_TRUE(within(20s, [&] { return stateOf("a.bin") && stateOf("d/b.bin"); })) << "the engine has the files";
    // send() gives the path of the file that carries the command; its disappearance is the sign
    // that the engine picked it up, not that the uploads are done.
    const auto command = RoomCommand(RoomCommand::Operation::uploadNow, "").send(layout(), domain.identifier);
    ASSERT_TRUE(within(10s, [&] { return !fs::exists(command); })) << "the engine took the command";
    // New files wait for the writes to settle before they upload.
    ASSERT_TRUE(within(90s, [&] { return stateOf("a.bin") == 1 && stateOf("d/b.bin") == 1; }))
        << sqliteReadOnly(layout().database(), "SELECT path, state, due FROM files").output;
    // Polled separately from the state, so the stash copies may go a little after the rows reach
    // 1.
    EXPECT_TRUE(within(10s, [&] {
        return !runtime().replica().hasStash(itemAt("a.bin")->id) && !runtime().replica().hasStash(itemAt("d/b.bin")->id);
    })) << "an uploaded file keeps no stash copy";

    // Taken while the content is still local, to compare with what the view shows once it is
    // freed.
    struct stat before {};
    ASSERT_EQ(::stat((visible() / "a.bin").c_str(), &before), 0);
    RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)).send(layout(), domain.identifier);
    ASSERT_TRUE(within(30s, [&] { return stateOf("a.bin") == 2 && stateOf("d/b.bin") == 2; }));
    for (const auto* name : {"a.bin", "d/b.bin"}) {
        const auto path = visible() / name;
        // With a null buffer and size 0, getxattr gives the length of the value, or -1 if the
        // attribute is missing. Hence >= 0 tests for presence and also accepts an empty value.
        EXPECT_TRUE(within(10s, [&] {
            return ::getxattr(path.c_str(), fp::DomainView::datalessAttribute, nullptr, 0) >= 0;
        })) << name << " is dataless in the view";
        // The kernel may answer from the attributes it cached until the view drops them, just
        // after the attribute shows.
        struct stat status {};
        EXPECT_TRUE(within(10s, [&] { return ::stat(path.c_str(), &status) == 0 && status.st_blocks == 0; }));
        EXPECT_EQ(status.st_blocks, 0) << name;
    }
    // Freeing must drop the blocks but not the looks of the file: a.bin still reports 300000 bytes
    // and its old modification second while it occupies 0 blocks.
    struct stat freed {};
    ASSERT_EQ(::stat((visible() / "a.bin").c_str(), &freed), 0);
    EXPECT_EQ(freed.st_size, before.st_size);
    EXPECT_EQ(freed.st_mtim.tv_sec, before.st_mtim.tv_sec);

    // Reading through the view is what triggers the fetch; no command is sent for it. Comparing
    // every byte would also catch a short or misplaced part.
    EXPECT_EQ(readText(visible() / "a.bin"), a);
    EXPECT_EQ(readText(visible() / "d" / "b.bin"), b);
    EXPECT_TRUE(within(10s, [&] { return stateOf("a.bin") == 1 && stateOf("d/b.bin") == 1; }))
        << "the read brought the engine's rows back to synced";
}

// A rename has to move the existing record rather than delete one and create another, which is why
// the id is noted before it.
TEST_F(ExtensionTest, RenamesAndDeletionsReachTheTables) {
    writeText(visible() / "a.txt", "alpha");
    ASSERT_TRUE(within(20s, [&] { return itemAt("a.txt").has_value(); }));
    const auto id = itemAt("a.txt")->id;
    fs::rename(visible() / "a.txt", visible() / "b.txt");
    // Both halves are needed: with only the new path checked, a copy that left the old item behind
    // would pass.
    ASSERT_TRUE(within(20s, [&] { return itemAt("b.txt") && !itemAt("a.txt"); }));
    EXPECT_EQ(itemAt("b.txt")->id, id);
    EXPECT_TRUE(within(10s, [&] { return stateOf("b.txt").has_value() && !stateOf("a.txt"); }));
    fs::remove(visible() / "b.txt");
    // Looked up by id, not by path, so an item that merely moved elsewhere would not count as
    // deleted.
    ASSERT_TRUE(within(20s, [&] { return !runtime().replica().items().item(id); }));
    EXPECT_TRUE(within(10s, [&] { return !stateOf("b.txt"); }));
}

// The handlers here mostly capture locals by reference and are checked on the next line, which
// relies on the extension answering before the call returns. Where the answer may come later, as
// with a successful fetch, the test has to wait for it.
class ObjectTest : public ExtensionTest {
protected:
    static fp::ItemVersion none() { return {}; }
};

TEST_F(ObjectTest, TheRootIsNamedAfterTheFolderAndCannotBeChanged) {
    FileProviderExtension extension(domain);
    std::shared_ptr<const fp::Item> root;
    extension.item(fp::rootContainerItemIdentifier, [&](auto item, auto error) {
        // Inside a handler a fatal check leaves only the handler, not the test, so the root is
        // checked again after the call.
        ASSERT_FALSE(error);
        root = item;
    });
    ASSERT_TRUE(root);
    EXPECT_EQ(root->filename(), "Docs");

    // The trash and ids with no item behind them get the same answer: no item, and an error naming
    // it as not found.
    for (const auto& identifier : {fp::trashContainerItemIdentifier, fp::ItemIdentifier("0"), fp::ItemIdentifier("77")}) {
        std::optional<fp::Error> failure;
        extension.item(identifier, [&](auto item, auto error) {
            EXPECT_FALSE(item);
            failure = error;
        });
        ASSERT_TRUE(failure) << identifier;
        EXPECT_TRUE(failure->is(fp::ErrorDomain::fileProvider, fp::fileProviderCode::noSuchItem)) << identifier;
    }

    // Compared at the end: both calls below report success, so only an unmoved sequence proves
    // that nothing was written.
    const auto before = runtime().replica().items().sequence();
    // Starts out holding an error, so the check below passes only if the handler ran and cleared
    // it.
    std::optional<fp::Error> deleted = fp::Error::cocoa(1);
    extension.deleteItem(fp::rootContainerItemIdentifier, none(), {}, [&](auto error) { deleted = error; });
    EXPECT_FALSE(deleted);
    Template change;
    change.identifier = fp::rootContainerItemIdentifier;
    change.name = "Other";
    std::shared_ptr<const fp::Item> answered;
    // Renaming the root is no error. It is answered with the item as it stands, so the host sees
    // that the name remains "Docs".
    extension.modifyItem(change, none(), fp::ItemFields::filename, std::nullopt, {},
                         [&](auto item, auto, auto, auto error) {
                             EXPECT_FALSE(error);
                             answered = item;
                         });
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->filename(), "Docs");
    EXPECT_EQ(runtime().replica().items().sequence(), before);
}

// A folder is asked for where a file already has the name, so the collision must be found by name
// alone, whatever the two kinds are.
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
    // The error carries the item in the way, whose identifier is the record's id written in
    // decimal.
    ASSERT_TRUE(failure->collidingItem());
    EXPECT_EQ(failure->collidingItem()->itemIdentifier(), std::to_string(existing.id));
}

TEST_F(ObjectTest, TemplatesBecomeRecordsOfTheirType) {
    Template plain;
    // A template that states no type becomes a file of the general data type.
    auto record = FileProviderExtension::makeItemRecord(plain, {}, false);
    EXPECT_EQ(record.kind, ItemRecord::Kind::file);
    EXPECT_EQ(record.type, fp::UniformType::data().identifier());
    EXPECT_EQ(record.flags, 6);

    Template bundle;
    bundle.type = fp::UniformType::folder();
    // The same folder template is converted twice, with only the last argument changed. With true
    // it becomes a single file marked as a package; with false, an ordinary folder.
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

    // An unknown parent cannot be turned into an id, so the conversion throws, and the error names
    // the identifier that was not found.
    Template orphan;
    orphan.parent = "nowhere";
    try {
        FileProviderExtension::makeItemRecord(orphan, {}, false);
        FAIL() << "a parent without an id was taken";
    } catch (const fp::Error& error) {
        EXPECT_EQ(error.nonexistentItemIdentifier(), "nowhere");
    }
}

TEST_F(ObjectTest, PermissionBitsTravelWithTheFlagsAndFlagsWithoutThemLeaveNone) {
    FileProviderExtension extension(domain);
    // Sends the template as a creation or a modification and gives back the item answered, or null
    // if none was. The handler is generic, so one serves both calls.
    const auto change = [&](const Template& item, fp::ItemFieldSet fields, bool create) {
        std::shared_ptr<const fp::Item> answered;
        const auto done = [&](auto made, auto, auto, auto error) {
            // The streamed message is evaluated only when the check fails, which is just when
            // there is an error to dereference.
            EXPECT_FALSE(error) << error->description();
            answered = made;
        };
        if (create)
            extension.createItem(item, fields, std::nullopt, {}, done);
        else
            extension.modifyItem(item, none(), fields, std::nullopt, {}, done);
        return answered;
    };
    // The bits have no field of their own in these calls: they travel under fileSystemFlags, so a
    // change naming that field covers both.
    const auto flags = fp::FileSystemFlags::userReadable | fp::FileSystemFlags::userWritable;
    Template file;
    file.name = "private.txt";
    file.size = 0;
    file.flags = flags;
    file.bits = 0640;
    const auto made = change(file, fp::ItemFields::fileSystemFlags, true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->permissions(), std::optional<std::uint32_t>(0640));
    file.identifier = made->itemIdentifier();
    // Identifiers of ordinary items are decimal ids, so the text converts straight back to the
    // table's key.
    const auto id = std::stoll(file.identifier);
    EXPECT_EQ(runtime().replica().items().item(id)->mode, std::optional<std::int64_t>(0640));

    // Changed with the flags; another field leaves them as they are.
    file.bits = 0600;
    // Here the flags field is named, so 0600 replaces 0640.
    const auto changed = change(file, fp::ItemFields::fileSystemFlags, false);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->permissions(), std::optional<std::uint32_t>(0600));
    file.bits = 0777;
    file.name = "renamed.txt";
    // Only the filename field is named, so the 0777 in the template is ignored and 0600 stays.
    // Values in a template count only when their field is listed.
    const auto renamed = change(file, fp::ItemFields::filename, false);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->permissions(), std::optional<std::uint32_t>(0600));
    // Flags alone say nothing of the group's and others' bits: none are kept.
    file.bits.reset();
    file.flags = fp::FileSystemFlagSet(fp::FileSystemFlags::userReadable);
    // The stored mode is cleared rather than left at 0600, which would contradict the new
    // read-only flags. The flags themselves are kept and answered.
    const auto flagged = change(file, fp::ItemFields::fileSystemFlags, false);
    ASSERT_TRUE(flagged);
    EXPECT_EQ(flagged->permissions(), std::nullopt);
    EXPECT_EQ(flagged->fileSystemFlags(), file.flags);
    EXPECT_EQ(runtime().replica().items().item(id)->mode, std::nullopt);
}

TEST_F(ObjectTest, DatesAreWholeNanosecondsAndOutOfRangeOnesAreLeftOut) {
    using std::chrono::microseconds;
    // Microseconds times 1000, done in whole numbers: the trailing 456 microseconds must come out
    // as 456000 nanoseconds.
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(1'700'000'000'123'456))),
              1'700'000'000'123'456'000);
    // Dates before the epoch keep their sign.
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(-1))), -1000);
    // Exact to the microsecond, where seconds in a double come out 104 ns short.
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(978'368'200'123'457))), 978'368'200'123'457'000);
    // The largest date that fits: 9223372036854775 microseconds give 9223372036854775000
    // nanoseconds, 807 below the 64-bit maximum. The next check mirrors it at the lower end.
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(std::numeric_limits<std::int64_t>::max() / 1000))),
              9'223'372'036'854'775'000);
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(std::numeric_limits<std::int64_t>::min() / 1000))),
              -9'223'372'036'854'775'000);
    // One microsecond more would need 9223372036854776000, which is above the maximum of
    // 9223372036854775807, so there is no value instead of a wrapped one.
    EXPECT_EQ(
        FileProviderExtension::nanoseconds(Date(microseconds(std::numeric_limits<std::int64_t>::max() / 1000 + 1))),
        std::nullopt);
    // About a hundred times out of range, so the range has to be tested before multiplying; a
    // wrapped product could land on any value.
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(std::numeric_limits<std::int64_t>::max() / 10))),
              std::nullopt);
    EXPECT_EQ(FileProviderExtension::nanoseconds(Date(microseconds(std::numeric_limits<std::int64_t>::min() / 10))),
              std::nullopt);
}

// An emptied file comes with no content path, so the extension supplies an empty file itself. That
// file must not be one found under a known name in a shared temporary directory.
TEST_F(ObjectTest, AnEmptyContentChangeIgnoresAPlantedSharedFile) {
    const TempDir shared("vornhale-shared-tmp");
    ::setenv("TMPDIR", shared.path().c_str(), 1);
    // If this file were picked up as the empty one, its bytes would end up as the content of
    // e.txt.
    writeText(shared.path() / "vornhale-empty", "planted bytes");

    FileProviderExtension extension(domain);
    const auto file = createFile(runtime(), "e.txt", "something");
    Template change;
    change.identifier = std::to_string(file.id);
    change.name = "e.txt";
    change.size = 0;
    std::shared_ptr<const fp::Item> answered;
    // Contents are named as changed and the size is 0, but no path is passed; this combination
    // stands for truncation.
    extension.modifyItem(change, none(), fp::ItemFields::contents, std::nullopt, {},
                         [&](auto item, auto, auto, auto error) {
                             EXPECT_FALSE(error) << (error ? error->description() : "");
                             answered = item;
                         });
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(answered);
    EXPECT_EQ(runtime().replica().items().item(file.id)->size, 0);
    // The stash copy goes away once a file is uploaded, so its content can be checked only if it
    // is still there.
    if (runtime().replica().hasStash(file.id)) {
        EXPECT_EQ(readText(runtime().replica().stashURL(file.id)), "");
    }

    // Our own file is made again once it is no longer an empty file of ours.
    const auto empty = FileProviderExtension::emptyContentFile();
    EXPECT_NE(empty.parent_path(), shared.path());
    // Exactly owner read, write and search, with nothing for group or others; the mask leaves out
    // the file type.
    EXPECT_EQ(fs::status(empty.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The path is reused between calls, so each call has to check that the file is still empty
    // instead of relying on an earlier check.
    writeText(empty, "tampered");
    EXPECT_EQ(readText(FileProviderExtension::emptyContentFile()), "");
    fs::remove(empty);
    // Following this link would read "planted bytes", so the link itself has to be replaced by a
    // regular file.
    fs::create_symlink(shared.path() / "vornhale-empty", empty);
    const auto again = FileProviderExtension::emptyContentFile();
    EXPECT_FALSE(fs::is_symlink(again));
    EXPECT_EQ(readText(again), "");
}

TEST_F(ObjectTest, AfterInvalidateEveryCallIsUnavailableAndTheUserIsGone) {
    auto extension = std::make_unique<FileProviderExtension>(domain);
    // Counted after the extension was built, so the number includes both the extension and the
    // test. Invalidating must give back exactly one use.
    const auto users = runtime().users();
    extension->invalidate();
    EXPECT_EQ(runtime().users(), users - 1);
    std::optional<fp::Error> failure;
    extension->item(fp::rootContainerItemIdentifier, [&](auto, auto error) { failure = error; });
    ASSERT_TRUE(failure);
    // The expected error is made by the same conversion, and only its domain and code are
    // compared, so the message text does not matter.
    const auto unavailable = fileProviderError(Unavailable(domain.identifier, "x"));
    EXPECT_TRUE(failure->is(unavailable.domain(), unavailable.code()));
}

TEST_F(ObjectTest, WhileRetiringEveryCallIsUnavailable) {
    FileProviderExtension extension(domain);
    // The mark is written after the extension was built, so it must be looked up on each call and
    // not just once at construction.
    writeText(layout().retiring(), "{}");
    std::optional<fp::Error> failure;
    extension.item(fp::rootContainerItemIdentifier, [&](auto, auto error) { failure = error; });
    ASSERT_TRUE(failure);
    // This call returns its result directly and has no completion handler to pass an error to, so
    // it throws.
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
    // The handler must have run by the time the call returns, as the flag is checked right after
    // it.
    extension.importDidFinish([&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_FALSE(fs::exists(layout().importing()));
}

TEST_F(ObjectTest, FetchingAFolderOrAnUnknownItemFindsNoSuchItem) {
    FileProviderExtension extension(domain);
    // The id given here is a placeholder; the record that create() returns carries the real one,
    // used below.
    ItemRecord folder(0, ItemRecord::root, "sub", ItemRecord::Kind::folder, "public.folder", 7);
    const auto sub = runtime().replica().create(folder, std::nullopt, false);
    // Three ways to have nothing to fetch: an item without content, a number nobody has, and text
    // that is no number. The last must not surface as a parse failure.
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
    // The content may arrive after fetchContents has returned, so the handler passes its answer
    // through a promise and the test blocks on it.
    std::promise<std::pair<std::optional<fs::path>, std::optional<fp::Error>>> answer;
    const auto progress = extension.fetchContents(std::to_string(file.id), std::nullopt,
                                                  [&](auto url, auto item, auto error) {
                                                      // Either an item or an error comes back, never both
                                                      // and never neither.
                                                      EXPECT_EQ(item != nullptr, !error);
                                                      answer.set_value({url, error});
                                                  });
    const auto [url, error] = answer.get_future().get();
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(url);
    EXPECT_EQ(readText(*url), "fetched bytes");
    EXPECT_EQ(progress->completedUnitCount(), progress->totalUnitCount());
    // The fetched file is handed over to the receiver, which has to remove it.
    fs::remove(*url);
}

// The host's extension objects, each passing every call to a FileProviderExtension and noting
// the error each fetch answered the host with.
class NotingFactory : public fp::ExtensionFactory {
public:
    std::shared_ptr<fp::ReplicatedExtension> make(const fp::Domain& domain) override {
        // The wrapper keeps a reference to this factory, which must therefore outlive the
        // extensions it makes.
        return std::make_shared<Noting>(inner_.make(domain), *this);
    }
    void shutdown() override { inner_.shutdown(); }

    // The errors fetches answered with so far, in order; none for a fetch that succeeded.
    std::vector<std::optional<fp::Error>> fetches() const {
        // Answers may be noted on other threads while a test polls, so the list is copied under
        // the lock.
        std::lock_guard lock(lock_);
        return fetches_;
    }

private:
    class Noting : public fp::ReplicatedExtension {
    public:
        Noting(std::shared_ptr<fp::ReplicatedExtension> inner, NotingFactory& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        void invalidate() override { inner_->invalidate(); }
        std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier& identifier, ItemCompletion completion) override {
            return inner_->item(identifier, std::move(completion));
        }
        std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                                    const std::optional<fp::ItemVersion>& version,
                                                    FetchCompletion completion) override {
            // The handler captures the wrapper itself, so the wrapper must live until the fetch is
            // answered.
            return inner_->fetchContents(identifier, version,
                                         [this, completion = std::move(completion)](auto url, auto item, auto error) {
                                             {
                                                 // The lock covers only the noting and is free again
                                                 // before the host's handler runs, so that handler
                                                 // may call fetches(). Noting first also means that
                                                 // the error is on the list before the host hears of
                                                 // it.
                                                 std::lock_guard lock(owner_.lock_);
                                                 owner_.fetches_.push_back(error);
                                             }
                                             completion(url, item, error);
                                         });
        }
        std::shared_ptr<fp::Progress> createItem(const fp::Item& itemTemplate, fp::ItemFieldSet fields,
                                                 const std::optional<fs::path>& contents,
                                                 fp::CreationOptionSet options, ChangeCompletion completion) override {
            return inner_->createItem(itemTemplate, fields, contents, options, std::move(completion));
        }
        std::shared_ptr<fp::Progress> modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion,
                                                 fp::ItemFieldSet changedFields, const std::optional<fs::path>& contents,
                                                 fp::ModificationOptionSet options,
                                                 ChangeCompletion completion) override {
            return inner_->modifyItem(item, baseVersion, changedFields, contents, options, std::move(completion));
        }
        std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                                                 fp::DeletionOptionSet options, DeletionCompletion completion) override {
            return inner_->deleteItem(identifier, baseVersion, options, std::move(completion));
        }
        std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container) override {
            return inner_->enumerator(container);
        }
        void materializedItemsDidChange(std::function<void()> completion) override {
            inner_->materializedItemsDidChange(std::move(completion));
        }
        void importDidFinish(std::function<void()> completion) override { inner_->importDidFinish(std::move(completion)); }
        void supportedServiceSources(const fp::ItemIdentifier& identifier,
                                     std::function<void(ServiceSources, std::optional<fp::Error>)> completion) override {
            inner_->supportedServiceSources(identifier, std::move(completion));
        }

    private:
        std::shared_ptr<fp::ReplicatedExtension> inner_;
        NotingFactory& owner_;
    };

    FileProviderExtensionFactory inner_;
    // Mutable, because the const fetches() locks it too.
    mutable std::mutex lock_;
    std::vector<std::optional<fp::Error>> fetches_;
};

// A freed file read through the host's view while its download from the storage is held.
class HeldFetchTest : public ExtensionTest {
protected:
    fp::ExtensionFactory& extensions() override { return noting_; }

    void TearDown() override {
        // A test that ends early, or one that does not release the hold itself, would otherwise
        // leave a download waiting while the world is torn down.
        hold_->release();
        ExtensionTest::TearDown();
    }

    // Writes the file through the view, uploads and frees it; the runtime that serves the next
    // read then holds its download.
    void writeFreed(const std::string& name, const std::string& bytes) {
        writeText(visible() / name, bytes);
        ASSERT_TRUE(within(20s, [&] { return stateOf(name).has_value(); }));
        RoomCommand(RoomCommand::Operation::uploadNow, "").send(layout(), domain.identifier);
        ASSERT_TRUE(within(90s, [&] { return stateOf(name) == 1; }));
        RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)).send(layout(), domain.identifier);
        ASSERT_TRUE(within(30s, [&] {
            return ::getxattr((visible() / name).c_str(), fp::DomainView::datalessAttribute, nullptr, 0) >= 0;
        }));
        id_ = itemAt(name)->id;
        // Cued only after the upload and the freeing are through, so the pause meets the next
        // download. The test's own hold on the runtime must then go before stopAll, or the old
        // runtime would live on.
        storages_.cue("disk", FaultyStorage::Operation::download, FaultyStorage::Pause{hold_});
        releaseRuntime();
        RoomRuntime::stopAll();
    }
    // Starts `cat` of the file through the view; gives its pid once its fetch waits at the storage.
    pid_t readHeld(const std::string& name) {
        // Built before the fork, so the child only has to redirect its output and start the
        // program.
        const auto path = (visible() / name).string();
        // A separate process does the read, so the test is not blocked by the held download and
        // can interrupt the reader with a signal.
        const pid_t reader = ::fork();
        if (reader == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Not a fatal check, since those work only in functions returning void. The pid is
        // returned either way, for the caller to reap.
        EXPECT_TRUE(hold_->awaitArrival(30s)) << "the fetch never reached the storage";
        return reader;
    }
    // Lists what fetches have left in the host's temporary directory, recognised by the prefix at
    // the start of the name.
    std::vector<fs::path> fetchFiles() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(manager->temporaryDirectory()))
            if (entry.path().filename().string().rfind(RoomRuntime::temporaryPrefix, 0) == 0) found.push_back(entry.path());
        return found;
    }
    // The first fetch that failed, once one has.
    std::optional<fp::Error> failedFetch() {
        std::optional<fp::Error> failure;
        // The result of the wait is not needed: if no fetch fails within the time, the optional
        // stays empty and says so.
        within(30s, [&] {
            for (const auto& error : noting_.fetches())
                if (error) failure = error;
            return failure.has_value();
        });
        return failure;
    }

    TestStorages storages_;
    // Shared with the cued pause, so the test can open it from outside while a download waits on
    // it.
    std::shared_ptr<FaultyStorage::Hold> hold_ = std::make_shared<FaultyStorage::Hold>();
    NotingFactory noting_;
    std::int64_t id_ = 0;
};

TEST_F(HeldFetchTest, AFetchOfAnItemChangedMeanwhileFailsWithFileReadUnknownAndLeavesNoFile) {
    writeFreed("c.bin", randomBytes(200000, 3));
    const pid_t reader = readHeld("c.bin");
    // The content changes while the download waits.
    writeText(scratch() / "new", "new content");
    // A second extension on the same domain changes the item directly, without going through the
    // view, where the read is still pending.
    FileProviderExtension extension(domain);
    Template change;
    change.identifier = std::to_string(id_);
    change.name = "c.bin";
    // The length of "new content", 3 + 1 + 7 bytes.
    change.size = 11;
    bool modified = false;
    extension.modifyItem(change, fp::ItemVersion{}, fp::ItemFields::contents, scratch() / "new", {}, [&](auto item, auto, auto, auto error) {
        EXPECT_FALSE(error) << (error ? error->description() : "");
        modified = item != nullptr;
    });
    ASSERT_TRUE(modified);
    // Let go only after the change is stored, so the download completes with bytes that no longer
    // belong to the item's current content.
    hold_->release();

    const auto failure = failedFetch();
    ASSERT_TRUE(failure) << "the outdated fetch was answered with its content";
    EXPECT_TRUE(failure->is(fp::ErrorDomain::cocoa, fp::cocoaCode::fileReadUnknown)) << failure->description();
    int status = 0;
    ::waitpid(reader, &status, 0);
    // Checked after the reader has ended, when the answer to its fetch has been handled.
    EXPECT_TRUE(fetchFiles().empty()) << "the outdated fetch's file stays";
    // The failed fetch must not have touched the newer content waiting in the stash.
    EXPECT_EQ(readText(runtime().replica().stashURL(id_)), "new content");
}

TEST_F(HeldFetchTest, AnInterruptedReadCancelsItsFetchWithUserCancelled) {
    writeFreed("i.bin", randomBytes(200000, 4));
    const pid_t reader = readHeld("i.bin");
    ::kill(reader, SIGINT);
    int status = 0;
    ::waitpid(reader, &status, 0);
    // Ended by the signal, not by reaching the end of the file: the hold is still closed here, so
    // the read cannot have finished.
    EXPECT_TRUE(WIFSIGNALED(status));

    const auto failure = failedFetch();
    ASSERT_TRUE(failure) << "the fetch was not given up";
    EXPECT_TRUE(failure->is(fp::ErrorDomain::cocoa, fp::cocoaCode::userCancelled)) << failure->description();
    EXPECT_TRUE(fetchFiles().empty()) << "the cancelled fetch's file stays";
    // A fetch given up halfway leaves the file freed as before, so a later read can fetch it
    // again.
    EXPECT_TRUE(::getxattr((visible() / "i.bin").c_str(), fp::DomainView::datalessAttribute, nullptr, 0) >= 0);
}

} // namespace
} // namespace vornhale
