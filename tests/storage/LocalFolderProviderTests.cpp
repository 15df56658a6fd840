/*
 * Runs the local-folder storage against real directories and checks its error codes, its exact
 * message texts and what is left on the disk. The fixture gives a test a temporary directory, a
 * provider that may create its folder, and source files to upload; connect() has to come first
 * where a test needs the folder. Tests about a storage already set up build another provider
 * without the creating option, so a missing folder shows as an error. Failures are caught as
 * values by providerErrorOf, and namesIn and contentsOf take snapshots of a tree to compare. Cases
 * that need a mount, a FUSE file system or a device node begin with a check that the machine
 * allows it.
 */
#include "storage/LocalFolderProvider.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Files.hpp"
#include "platform/Uuid.hpp"
#include "storage/FolderAccess.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/PlantedNodes.hpp"
#include "support/TestSupport.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TmpfsMount;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Runs the call and gives the ProviderError it throws; fails the test when it throws none.
template <typename Call> ProviderError providerErrorOf(Call&& call) {
    // An exception of another type is not caught here: it leaves the helper and fails the test
    // through GoogleTest, so a raw platform error cannot pass for a ProviderError.
    try {
        call();
    } catch (const ProviderError& e) {
        return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so a value still has to be
    // returned. The test then goes on with this placeholder, whose text shows up in later message
    // comparisons.
    ADD_FAILURE() << "no ProviderError";
    return ProviderError::other("<none>");
}

// Gives paths relative to the folder, with folders as entries of their own: a single file a/b/c
// yields a, a/b and a/b/c. The iterator does not descend through directory links by default, so a
// link counts as one name. The set makes the order of the directory irrelevant, and comparing it
// whole also reveals leftovers nobody thought to look for.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        names.insert(e.path().lexically_relative(folder).string());
    return names;
}

// Keeps two cases apart: nullopt leaves the "path" setting out altogether, while an empty string
// stores it as empty.
ProviderConfig configWithPath(std::optional<std::string> path) {
    ProviderConfig config;
    config.id = "LOCAL-1";
    config.kind = ProviderKind::localFolder;
    config.name = "Disk";
    if (path) config.settings["path"] = *path;
    return config;
}

// The provider is built but not connected, so the store folder does not exist when a test body
// starts. Tests can thus look at the state before connect() as well as after it.
class LocalFolderProviderTests : public ::testing::Test {
protected:
    // Writes the content to a new file beside the store, not in it, so sources never appear in a
    // listing of the store. The counter is raised before use: the first file is source-1, the next
    // source-2, and a second source in the same test does not overwrite the first.
    fs::path source(const Bytes& content) {
        const fs::path path = dir / ("source-" + std::to_string(++sources));
        files::writeFileAtomic(path, content);
        return path;
    }

    // The order of these members matters: store is built from dir, and provider from store.
    // Destruction runs backwards, so the provider is gone before the temporary directory is.
    TempDir dir;
    fs::path store = dir / "store";
    LocalFolderProvider provider{store, LocalFolderOptions{.createsMissingFolder = true}};
    int sources = 0;
};

// Covers the setting in its absent and empty forms, then the expansion of a leading tilde for the
// current user, a named user and an unknown one.
TEST_F(LocalFolderProviderTests, ConfigurationNeedsAPathAndExpandsTheTilde) {
    for (const auto& path : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        const auto e = providerErrorOf([&] { LocalFolderProvider p(configWithPath(path)); });
        EXPECT_EQ(e.code(), ProviderError::Code::invalidConfiguration);
        EXPECT_STREQ(e.what(), "Choose a folder to store files in.");
    }
    const char* oldHome = std::getenv("HOME");
    // The value is copied before setenv, which may invalidate the pointer getenv returned. After
    // that, oldHome serves only to tell whether the variable was set at all.
    const std::string saved = oldHome ? oldHome : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    FolderAccess::setDirectory(std::nullopt);
    EXPECT_EQ(LocalFolderProvider(configWithPath("~/x")).root(), dir / "x");
    EXPECT_EQ(LocalFolderProvider::expandTilde("~"), dir.path().string());
    // Only a tilde at the start counts; one in the middle is an ordinary folder name.
    EXPECT_EQ(LocalFolderProvider::expandTilde("/tmp/~/a"), "/tmp/~/a");
    // With no such user there is no home to insert, so the text comes back unchanged. For a user
    // who exists, the next check expects the home folder in place of the name; it relies on root's
    // home being /root.
    EXPECT_EQ(LocalFolderProvider::expandTilde("~nobody-such-user/a"), "~nobody-such-user/a");
    EXPECT_EQ(LocalFolderProvider::expandTilde("~root/a"), "/root/a");
    // The environment belongs to the whole process, so later tests would see the changed HOME. A
    // variable that was unset is removed again and not set to an empty string, which would be a
    // different state. EXPECT failures above do not return, so a mismatch still reaches this
    // point.
    if (oldHome)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(LocalFolderProviderTests, ConnectCreatesAFolderOnlyForAStorageBeingAdded) {
    // Three levels are missing here, so connect() has to create the parents as well as the folder
    // itself.
    const fs::path deep = dir / "new/with/parents";
    LocalFolderProvider adding(deep, LocalFolderOptions{.createsMissingFolder = true});
    adding.connect();
    EXPECT_TRUE(fs::is_directory(deep));

    // Without options the provider does not create its folder, and a missing one is reported as
    // unavailable, a state that may pass once the disk is back. The cases further down are
    // reported as invalidConfiguration instead.
    LocalFolderProvider saved(dir / "missing/folder");
    const auto e = providerErrorOf([&] { saved.connect(); });
    EXPECT_EQ(e.code(), ProviderError::Code::unavailable);
    EXPECT_EQ(e.message(), "The storage folder \u201c" + (dir / "missing/folder").string() +
                               "\u201d is not there. Connect the disk or share that holds it.");
    // Looks at the upper of the two missing levels, so a provider that had created just the parent
    // would be noticed too.
    EXPECT_FALSE(fs::exists(dir / "missing"));

    testing::writeText(dir / "plain-file", "x");
    const auto onFile = providerErrorOf([&] { LocalFolderProvider(dir / "plain-file").connect(); });
    EXPECT_EQ(onFile.code(), ProviderError::Code::invalidConfiguration);
    EXPECT_STREQ(onFile.what(), "The folder cannot be used: Not a directory");

    // The link points to itself, so resolving any path through it ends in the system's "too many
    // levels" error, not in "not found". It must therefore not be mistaken for a disconnected
    // disk.
    fs::create_symlink(dir / "loop", dir / "loop");
    const auto looped = providerErrorOf([&] { LocalFolderProvider(dir / "loop/store").connect(); });
    EXPECT_EQ(looped.code(), ProviderError::Code::invalidConfiguration);
    EXPECT_STREQ(looped.what(), "The folder cannot be used: Too many levels of symbolic links");
}

TEST_F(LocalFolderProviderTests, AFolderThatDisappearsIsUnavailableEverywhereAndIsNotMadeAgain) {
    provider.connect();
    provider.upload("a/b", source(bytesOf("kept")), 4, nullptr);
    fs::remove_all(store);

    // A second provider on the same path, without the creating option. The fixture's own provider
    // may create the folder and so could not show that a lost one stays lost.
    LocalFolderProvider saved(store);
    const std::string missing =
        "The storage folder \u201c" + store.string() + "\u201d is not there. Connect the disk or share that holds it.";
    // Each entry pairs a label with a call, and the label is printed on a mismatch so that the
    // failing operation can be told from the others. The upload entry matters most: it creates
    // parent folders for its key and must not create the storage folder along with them.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"connect", [&] { saved.connect(); }},
        {"upload", [&] { saved.upload("a/b", source(bytesOf("new")), 3, nullptr); }},
        {"download", [&] { saved.download("a/b", std::nullopt); }},
        {"ranged download",
         [&] {
             saved.download("a/b", std::nullopt, ByteRange{0, 1});
         }},
        {"head", [&] { saved.head("a/b", std::nullopt); }},
        {"delete", [&] { saved.deleteObject("a/b", std::nullopt); }},
        {"list", [&] { saved.list(""); }},
        {"removeFolderIfEmpty", [&] { saved.removeFolderIfEmpty("a"); }},
        {"deleteFolder", [&] { saved.deleteFolder("a"); }},
        {"removeAbandonedUploads", [&] { saved.removeAbandonedUploads(""); }},
    };
    for (const auto& [what, call] : calls) {
        const auto e = providerErrorOf(call);
        EXPECT_EQ(e.code(), ProviderError::Code::unavailable) << what;
        EXPECT_EQ(e.message(), missing) << what;
    }
    // Checked after the whole table has run, so it holds for all of these calls together.
    EXPECT_FALSE(fs::exists(store));
    EXPECT_THROW(saved.quota(), PosixError); // the platform's error, passed on
}

// After the unmount the mount point is still there as an ordinary empty folder on the disk below.
// Creating the storage folder in it would succeed, and new objects would land on the wrong disk
// while the old ones seemed to be gone.
TEST_F(LocalFolderProviderTests, AnUnmountedDiskIsNotReplacedByTheDiskBeneathIt) {
    VORNHALE_REQUIRE_PEER(TmpfsMount::possible(), "root, to mount a tmpfs");
    const fs::path disk = dir / "disk";
    TmpfsMount volume(disk);
    LocalFolderProvider adding(disk / "Vornhale", LocalFolderOptions{.createsMissingFolder = true});
    adding.connect();
    adding.upload("x", source(bytesOf("on the disk")), 11, nullptr);
    volume.unmount();

    // Has no creating option, which is what keeps connect() and upload() from making the folder
    // anew below the bare mount point.
    LocalFolderProvider saved(disk / "Vornhale");
    EXPECT_EQ(providerErrorOf([&] { saved.connect(); }).code(), ProviderError::Code::unavailable);
    EXPECT_EQ(providerErrorOf([&] { saved.upload("y", source(bytesOf("lost?")), 5, nullptr); }).code(),
              ProviderError::Code::unavailable);
    EXPECT_EQ(providerErrorOf([&] { saved.head("x", std::nullopt); }).code(), ProviderError::Code::unavailable);
    EXPECT_TRUE(fs::is_empty(disk)); // nothing written to the disk beneath the mount point
}

TEST_F(LocalFolderProviderTests, ReadOnlyVolumesAreRefused) {
    VORNHALE_REQUIRE_PEER(TmpfsMount::possible(), "root, to mount a tmpfs");
    // The volume is read-only through its mount flag. Permission bits would not do here, because
    // mounting needs root and root is not held back by them.
    TmpfsMount volume(dir / "ro", "size=1m", MS_RDONLY);
    const auto existing = providerErrorOf([&] { LocalFolderProvider(volume.path()).connect(); });
    EXPECT_EQ(existing.code(), ProviderError::Code::invalidConfiguration);
    EXPECT_STREQ(existing.what(), "The folder is not writable.");

    // With the creating option the attempt to make the folder fails first, so the message carries
    // the system's own text. An existing folder gets the storage's own sentence about not being
    // writable.
    const auto creating = providerErrorOf([&] {
        LocalFolderProvider(volume.path() / "sub", LocalFolderOptions{.createsMissingFolder = true}).connect();
    });
    EXPECT_EQ(creating.code(), ProviderError::Code::invalidConfiguration);
    EXPECT_STREQ(creating.what(), "The folder cannot be used: Read-only file system");
}

// Two things decide the naming: the type of the file system chooses the character rules, and the
// length of the folder's path sets how long a key may be.
TEST_F(LocalFolderProviderTests, NamingFollowsTheFileSystemAndThePathLength) {
    KeyNaming windows;
    windows.removed = KeyNaming::windowsCharacters();
    windows.trimmedAtEnd = {U' ', U'.'};
    windows.reservedStems = KeyNaming::windowsDevices();
    // The 6 is the length of "/mnt/x", the folder asked about below: the longest key is 1022 less
    // the length of the path.
    windows.maxKeyLength = 1022 - 6;
    KeyNaming plain;
    plain.maxKeyLength = 1022 - 6;

    for (const std::string type : {"vfat", "msdos", "exfat", "ntfs", "ntfs3", "cifs", "smb3", "fuseblk"})
        EXPECT_EQ(LocalFolderProvider::namingFor("/mnt/x", type), windows) << type;
    // "VFAT" stands among the plain types on purpose: type names are compared with their case, so
    // only the lower-case spelling gets the stricter rules.
    for (const std::string type : {"ext4", "tmpfs", "btrfs", "VFAT", "nfs4"})
        EXPECT_EQ(LocalFolderProvider::namingFor("/mnt/x", type), plain) << type;
    EXPECT_EQ(LocalFolderProvider::namingFor("/mnt/x", std::nullopt), plain);

    // The limit does not drop below 128. A path of 1000 leaves 1022 - 1000 = 22, which is raised
    // to 128, while a path of 100 leaves 922. The lengths 893 and 894 sit at the edge: 129 is
    // still the plain difference, and 128 is where the difference meets the floor.
    EXPECT_EQ(LocalFolderProvider::namingFor(std::string(1000, 'p'), std::nullopt).maxKeyLength, 128);
    EXPECT_EQ(LocalFolderProvider::namingFor(std::string(100, 'p'), std::nullopt).maxKeyLength, 922);
    EXPECT_EQ(LocalFolderProvider::namingFor(std::string(893, 'p'), std::nullopt).maxKeyLength, 129);
    EXPECT_EQ(LocalFolderProvider::namingFor(std::string(894, 'p'), std::nullopt).maxKeyLength, 128);

    // Before the folder exists nothing can be asked of its volume.
    KeyNaming here;
    // The folder's length is counted in bytes, as size() gives it for the path's string. The
    // second comparison after connect() expects the same value, so it assumes the temporary
    // directory lies on a file system with plain naming.
    here.maxKeyLength = 1022 - static_cast<std::int64_t>(store.string().size());
    EXPECT_EQ(provider.naming(), here);
    provider.connect();
    EXPECT_EQ(provider.naming(), here);
}

TEST_F(LocalFolderProviderTests, UploadMakesFoldersLeavesNoTemporaryAndReportsTheGivenSizeOnce) {
    provider.connect();
    // Collects every progress report, so that a repeated or partial one would make the vector
    // differ.
    std::vector<std::int64_t> reports;
    // The size passed in is deliberately not that of the file, which holds 7 bytes. The single
    // report of 12345 shows that progress repeats the caller's figure and is not measured from the
    // copy.
    const auto ref = provider.upload("a/b/c", source(bytesOf("content")), 12345,
                                     [&](std::int64_t sent) { reports.push_back(sent); });
    EXPECT_EQ(ref, std::nullopt);
    EXPECT_EQ(reports, std::vector<std::int64_t>{12345});
    EXPECT_EQ(namesIn(store), (std::set<std::string>{"a", "a/b", "a/b/c"}));
    EXPECT_EQ(files::readFile(store / "a/b/c"), bytesOf("content"));
}

TEST_F(LocalFolderProviderTests, StoredObjectsStayReadableByTheirOwnerButNoOneElse) {
    provider.connect();
    // The source is made readable by its owner alone, mode 0400. The stored object must come out
    // as 0600, so the mode is neither copied from the source nor left to the usual defaults for
    // new files.
    const fs::path privateFile = source(bytesOf("secret"));
    ::chmod(privateFile.c_str(), 0400);
    provider.upload("p", privateFile, 6, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat((store / "p").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocalFolderProviderTests, AFailedUploadLeavesNoTemporaryFile) {
    provider.connect();
    const auto missingSource = providerErrorOf([&] { provider.upload("k", dir / "no-such-file", 1, nullptr); });
    EXPECT_EQ(missingSource.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(missingSource.what(), "No such file or directory");

    // A plain file now occupies the name that the key "file/k" needs as a folder, so the upload
    // fails before there is anywhere to put the object.
    testing::writeText(store / "file", "x");
    const auto belowFile = providerErrorOf([&] { provider.upload("file/k", source(bytesOf("y")), 1, nullptr); });
    EXPECT_EQ(belowFile.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(belowFile.what(), "Not a directory");
    EXPECT_EQ(namesIn(store), std::set<std::string>{"file"});
}

TEST_F(LocalFolderProviderTests, UploadToAFullVolumeIsQuotaExceededAndLeavesNothing) {
    VORNHALE_REQUIRE_PEER(TmpfsMount::possible(), "root, to mount a tmpfs");
    TmpfsMount volume(dir / "small", "size=1m");
    LocalFolderProvider small(volume.path());
    small.connect();
    // 3 << 20 is 3145728 bytes, three times what the 1 MiB volume can hold, so the copy runs out
    // of room partway, with a temporary file already begun.
    Bytes big(3 << 20, 'z');
    const auto e = providerErrorOf([&] { small.upload("d/big", source(big), 3 << 20, nullptr); });
    EXPECT_EQ(e.code(), ProviderError::Code::quotaExceeded);
    EXPECT_STREQ(e.what(), "The storage is full.");
    EXPECT_EQ(namesIn(volume.path()), std::set<std::string>{"d"}); // the folder stays, no ".part"
}

TEST_F(LocalFolderProviderTests, AnUploadThatCannotBeMadeDurableFails) {
    VORNHALE_REQUIRE_PEER(testing::FaultyFileSystem::possible(), "root and /dev/fuse, to serve a FUSE file system");
    testing::FaultyFileSystem volume(dir / "backing", dir / "fuse");
    LocalFolderProvider onVolume(volume.path() / "store", LocalFolderOptions{.createsMissingFolder = true});
    onVolume.connect();
    onVolume.upload("ok/one", source(bytesOf("synced")), 6, nullptr);
    // Reads through the backing folder and not through the FUSE mount, to see what truly arrived
    // below it.
    EXPECT_EQ(files::readFile(dir / "backing/store/ok/one"), bytesOf("synced"));

    volume.failFileSyncs(EIO);
    const auto file = providerErrorOf([&] { onVolume.upload("a/x", source(bytesOf("lost")), 4, nullptr); });
    EXPECT_EQ(file.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(file.what(), "Input/output error");
    // The folder "a" itself was created and stays; is_empty would throw if it were missing.
    EXPECT_TRUE(fs::is_empty(dir / "backing/store/a")); // neither the object nor its temporary

    // A full disk may be reported as late as the sync, after the writes have succeeded. It has to
    // map to the same code as a write that finds no room.
    volume.failFileSyncs(ENOSPC);
    EXPECT_EQ(providerErrorOf([&] { onVolume.upload("a/x", source(bytesOf("full")), 4, nullptr); }).code(),
              ProviderError::Code::quotaExceeded);

    // File syncs are set to succeed again first; otherwise the upload would stop at the file and
    // the folder's sync would not be what is tested. Syncing a file does not by itself make its
    // name in the folder durable, so a failure there has to fail the upload too.
    volume.failFileSyncs(0);
    volume.failFolderSyncs(EIO);
    const auto folder = providerErrorOf([&] { onVolume.upload("b/y", source(bytesOf("name")), 4, nullptr); });
    EXPECT_EQ(folder.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(folder.what(), "Input/output error");
}

TEST_F(LocalFolderProviderTests, QuotaAgreesWithDf) {
    VORNHALE_REQUIRE_PEER(TmpfsMount::possible(), "root, to mount a tmpfs");
    TmpfsMount volume(dir / "q", "size=64m");
    LocalFolderProvider onVolume(volume.path());
    // Puts 5 MiB on the volume so that used and available differ clearly from zero and from the
    // total, and swapped figures would show.
    testing::writeText(volume.path() / "filler", std::string(5 << 20, 'f'));
    const auto quota = onVolume.quota();
    // -B1 asks df for bytes, the unit the quota is compared in, and tail drops the header line.
    // Nothing writes to the volume between the two readings, so they can be compared exactly.
    const auto df =
        testing::run("df -B1 --output=size,used,avail " + testing::shellQuote(volume.path().string()) + " | tail -1");
    ASSERT_EQ(df.exitCode, 0) << df.output;
    std::istringstream figures(df.output);
    std::int64_t size = 0, used = 0, avail = 0;
    figures >> size >> used >> avail;
    EXPECT_EQ(quota, ProviderQuota(size, used, avail));
    EXPECT_EQ(quota.total, 64 << 20);
}

TEST_F(LocalFolderProviderTests, ReadsGiveExactErrors) {
    provider.connect();
    provider.upload("obj", source(bytesOf("0123456789")), 10, nullptr);
    testing::writeText(store / "file", "x");

    // The end of a range is exclusive. On this object of 10 bytes, 5 to 11 asks for one byte too
    // many, and the call fails without handing back the five that exist.
    const auto past = providerErrorOf([&] { provider.download("obj", std::nullopt, ByteRange{5, 11}); });
    EXPECT_EQ(past.code(), ProviderError::Code::other);
    EXPECT_STREQ(past.what(), "The stored object is shorter than expected.");

    const auto reversed = providerErrorOf([&] { provider.download("obj", std::nullopt, ByteRange{5, 4}); });
    EXPECT_EQ(reversed.code(), ProviderError::Code::other);
    EXPECT_STREQ(reversed.what(), "The requested byte range is not valid.");

    // Equal bounds are a valid range of no bytes, unlike the reversed one above. Bounds 3 and 6
    // give the bytes at offsets 3, 4 and 5, which are "345".
    EXPECT_EQ(provider.download("obj", std::nullopt, ByteRange{3, 3}), Bytes{});
    EXPECT_EQ(provider.download("obj", std::nullopt, ByteRange{3, 6}), bytesOf("345"));

    // Below a plain file: absent to head, but not "not found" when opening.
    EXPECT_EQ(provider.head("file/x", std::nullopt), std::nullopt);
    const auto belowFile = providerErrorOf([&] { provider.download("file/x", std::nullopt); });
    EXPECT_EQ(belowFile.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(belowFile.what(), "Not a directory");

    // A folder is not an object.
    fs::create_directories(store / "folder/inside");
    EXPECT_EQ(provider.head("folder", std::nullopt), std::nullopt);
}

TEST_F(LocalFolderProviderTests, WholeDownloadsStopAtTheLimit) {
    provider.connect();
    // Tries the last size that is allowed and the first that is not, so a comparison off by one
    // fails on either side.
    for (const std::int64_t size : {StorageProvider::wholeObjectLimit, StorageProvider::wholeObjectLimit + 1}) {
        files::Fd fd = files::openFile(store / "sparse", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // ftruncate sets the length without writing data, so the file reaches the limit quickly
        // and, where the file system supports holes, takes up almost no disk space. O_TRUNC above
        // empties the file left by the first round.
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);
        fd.reset();
        if (size == StorageProvider::wholeObjectLimit) {
            EXPECT_EQ(provider.download("sparse", std::nullopt).size(), static_cast<std::size_t>(size));
        } else {
            const auto e = providerErrorOf([&] { provider.download("sparse", std::nullopt); });
            EXPECT_EQ(e.code(), ProviderError::Code::other);
            EXPECT_STREQ(e.what(), "The stored object is too large to read whole.");
        }
    }
}

TEST_F(LocalFolderProviderTests, KeysAndFoldersThatLeaveTheStorageAreRefused) {
    provider.connect();
    testing::writeText(dir / "outside", "must stay");
    const fs::path file = source(bytesOf("x"));
    // The keys cover a step upwards, an absolute path, an empty part in the middle, a "." part,
    // the empty key and a trailing slash. Each must be refused for what its text says, before the
    // disk is touched.
    for (const std::string key : {"../outside", "/etc/passwd", "a//b", "a/./b", "", "a/"}) {
        SCOPED_TRACE(key);
        const std::string objectError = "\u201c" + key + "\u201d is not a valid object key.";
        const std::string folderError = "\u201c" + key + "\u201d is not a valid folder.";
        EXPECT_EQ(providerErrorOf([&] { provider.upload(key, file, 1, nullptr); }).message(), objectError);
        EXPECT_EQ(providerErrorOf([&] { provider.download(key, std::nullopt); }).message(), objectError);
        EXPECT_EQ(providerErrorOf([&] { provider.head(key, std::nullopt); }).message(), objectError);
        EXPECT_EQ(providerErrorOf([&] { provider.deleteObject(key, std::nullopt); }).message(), objectError);
        EXPECT_EQ(providerErrorOf([&] { provider.removeFolderIfEmpty(key); }).code(), ProviderError::Code::other);
        const auto e = providerErrorOf([&] { provider.deleteFolder(key); });
        EXPECT_EQ(e.code(), ProviderError::Code::other);
        EXPECT_EQ(e.message(), folderError);
        // For list() the empty string is valid and means the whole storage, so it is left out
        // here.
        if (!key.empty()) {
            EXPECT_EQ(providerErrorOf([&] { provider.list(key); }).message(), folderError);
        }
    }
    EXPECT_EQ(testing::readText(dir / "outside"), "must stay");
    EXPECT_TRUE(fs::is_empty(store));
}

TEST_F(LocalFolderProviderTests, ListingLeavesOutOwnTemporariesAndLinks) {
    provider.connect();
    // The form an upload gives its temporary file: a dot, a UUID in upper case, and ".part". The
    // dot alone does not hide a file, as ".hidden" is listed below.
    const std::string temporary = "." + Uuid::random().upperText() + ".part";
    testing::writeText(store / "x", "1");
    testing::writeText(store / ".hidden", "22");
    testing::writeText(store / "d" / temporary, "333");
    testing::writeText(store / "d/e/f", "4444");
    testing::writeText(dir / "elsewhere/target", "55555");
    fs::create_symlink(dir / "elsewhere", store / "linked-folder");
    fs::create_symlink(dir / "elsewhere/target", store / "linked-file");

    // The order of list() is not part of what is tested, so results are sorted by key before
    // comparing.
    auto sorted = [](std::vector<RemoteObject> objects) {
        std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
        return objects;
    };
    EXPECT_EQ(sorted(provider.list("")),
              (std::vector<RemoteObject>{{".hidden", 2, {}}, {"d/e/f", 4, {}}, {"x", 1, {}}}));
    // Keys stay relative to the storage and not to the folder listed: "d/e/f", not "e/f". A folder
    // that does not exist gives an empty list and no error.
    EXPECT_EQ(sorted(provider.list("d")), (std::vector<RemoteObject>{{"d/e/f", 4, {}}}));
    EXPECT_TRUE(provider.list("none").empty());
}

TEST_F(LocalFolderProviderTests, FolderRemoval) {
    provider.connect();
    testing::writeText(store / "a/b/c", "x");
    EXPECT_TRUE(provider.deleteFolder("a"));
    EXPECT_FALSE(fs::exists(store / "a"));
    // Deleting a folder that is already gone counts as success, so the call can be repeated.
    // removeFolderIfEmpty below treats a folder that never existed the same way.
    EXPECT_TRUE(provider.deleteFolder("a"));

    fs::create_directories(store / "empty");
    testing::writeText(store / "full/x", "x");
    testing::writeText(store / "plain", "x");
    EXPECT_TRUE(provider.removeFolderIfEmpty("empty"));
    EXPECT_FALSE(fs::exists(store / "empty"));
    EXPECT_TRUE(provider.removeFolderIfEmpty("never"));
    // False means the name is still taken, by a folder with something in it or by something that
    // is not a folder. Neither case throws.
    EXPECT_FALSE(provider.removeFolderIfEmpty("full"));
    EXPECT_FALSE(provider.removeFolderIfEmpty("plain"));
    EXPECT_TRUE(fs::exists(store / "full/x"));
}

// Moves access and modification time into the past, in whole seconds. With link set, the times of
// the link itself change; without it, utimensat follows the link and ages its target. ASSERT
// leaves only this helper, so the calling test goes on after a failure.
void ageBy(const fs::path& path, std::chrono::seconds age, bool link = false) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto seconds = std::chrono::system_clock::to_time_t(when);
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0);
}

// Every item below the folder with what it holds: a file's bytes, a link's target, "/" for a folder.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> items;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = e.path().lexically_relative(folder).string();
        // The link test has to come first, since is_directory() follows links and would record a
        // linked folder as an ordinary one.
        if (e.is_symlink())
            items[name] = "-> " + fs::read_symlink(e.path()).string();
        else
            items[name] = e.is_directory() ? "/" : testing::readText(e.path());
    }
    return items;
}

// Someone who can write into the storage folder (another client of a share, say) plants links
// in it, to a folder and to a file elsewhere: no operation reads, writes or removes anything
// there, each fails naming the link instead, and keys that pass no link still work.
TEST_F(LocalFolderProviderTests, LinksInsideTheStorageFolderAreNeverFollowed) {
    provider.connect();
    const fs::path elsewhere = dir / "elsewhere";
    testing::writeText(elsewhere / "b.bin", "theirs");
    testing::writeText(elsewhere / "sub/c.bin", "theirs too");
    const std::string abandoned = "." + Uuid::random().upperText() + ".part";
    testing::writeText(elsewhere / abandoned, "theirs, named like an upload");
    // Old enough and rightly named to be cleared away, so the file would vanish if
    // removeAbandonedUploads went through a link. A fresh one would survive either way and prove
    // nothing.
    ageBy(elsewhere / abandoned, std::chrono::hours(2));
    provider.upload("kept/a.bin", source(bytesOf("ours")), 4, nullptr);
    fs::create_directory_symlink(elsewhere, store / "kept/sub");
    fs::create_symlink(elsewhere / "b.bin", store / "kept/file.bin");
    fs::create_directory_symlink(elsewhere, store / "top");
    // Taken after everything is planted and before the first call, so any difference later comes
    // from the storage's own operations.
    const auto before = contentsOf(elsewhere);

    // Builds the expected message from the path of the link, not from the key asked for. For the
    // key "kept/sub/new/d.bin" the error names kept/sub as the folder, since that is where the
    // walk along the key has to stop.
    const auto notMade = [&](const std::string& path, const std::string& what) {
        return "\u201c" + (store / path).string() + "\u201d is not a " + what + " Vornhale made.";
    };
    const fs::path newBytes = source(bytesOf("new bytes"));
    const std::vector<std::tuple<std::string, std::string, std::function<void()>>> calls = {
        {"upload into a linked folder", notMade("kept/sub", "folder"),
         [&] { provider.upload("kept/sub/b.bin", newBytes, 9, nullptr); }},
        {"upload making folders in a linked one", notMade("kept/sub", "folder"),
         [&] { provider.upload("kept/sub/new/d.bin", newBytes, 9, nullptr); }},
        {"download through a linked folder", notMade("kept/sub", "folder"),
         [&] { provider.download("kept/sub/b.bin", std::nullopt); }},
        {"download of a linked file", notMade("kept/file.bin", "file"),
         [&] { provider.download("kept/file.bin", std::nullopt); }},
        {"ranged download of a linked file", notMade("kept/file.bin", "file"),
         [&] { provider.download("kept/file.bin", std::nullopt, ByteRange{0, 2}); }},
        {"head through a linked folder", notMade("top", "folder"), [&] { provider.head("top/b.bin", std::nullopt); }},
        {"head of a linked file", notMade("kept/file.bin", "file"),
         [&] { provider.head("kept/file.bin", std::nullopt); }},
        {"delete through a linked folder", notMade("kept/sub", "folder"),
         [&] { provider.deleteObject("kept/sub/b.bin", std::nullopt); }},
        {"deleteFolder of a linked folder", notMade("kept/sub", "folder"), [&] { provider.deleteFolder("kept/sub"); }},
        {"deleteFolder through a linked folder", notMade("top", "folder"), [&] { provider.deleteFolder("top/sub"); }},
        {"removeFolderIfEmpty through a linked folder", notMade("kept/sub", "folder"),
         [&] { provider.removeFolderIfEmpty("kept/sub/sub"); }},
        {"listing a linked folder", notMade("kept/sub", "folder"), [&] { provider.list("kept/sub"); }},
        {"listing through a linked folder", notMade("top", "folder"), [&] { provider.list("top/sub"); }},
        {"abandoned uploads in a linked folder", notMade("top", "folder"),
         [&] { provider.removeAbandonedUploads("top/"); }},
    };
    for (const auto& [what, message, call] : calls) {
        const auto e = providerErrorOf(call);
        EXPECT_EQ(e.code(), ProviderError::Code::other) << what;
        EXPECT_EQ(e.message(), message) << what;
    }
    // Here the link is the last part of the path, so the answer is a plain false. In the table,
    // "kept/sub/sub" has to pass through the link, and that throws.
    EXPECT_FALSE(provider.removeFolderIfEmpty("kept/sub")); // a link is no folder to remove
    // A walk from the top passes over links without an error, unlike a listing that starts at one
    // or behind one. The cleanup on the next line behaves likewise.
    EXPECT_EQ(provider.list(""), (std::vector<RemoteObject>{{"kept/a.bin", 4, {}}}));
    provider.removeAbandonedUploads("");
    EXPECT_EQ(contentsOf(elsewhere), before);

    // A link in an object's own place goes as a name: an upload replaces it, a delete removes it.
    provider.upload("kept/file.bin", newBytes, 9, nullptr);
    EXPECT_FALSE(fs::is_symlink(store / "kept/file.bin"));
    EXPECT_EQ(provider.download("kept/file.bin", std::nullopt), bytesOf("new bytes"));
    fs::create_symlink(elsewhere / "b.bin", store / "kept/other.bin");
    provider.deleteObject("kept/other.bin", std::nullopt);
    EXPECT_FALSE(fs::is_symlink(store / "kept/other.bin"));
    // A folder removed whole takes the links in it as names.
    EXPECT_TRUE(provider.deleteFolder("kept"));
    EXPECT_FALSE(fs::exists(store / "kept"));
    // The folder removed just before still held the link kept/sub, so a removal that descended
    // through it would have emptied the folder elsewhere.
    EXPECT_EQ(contentsOf(elsewhere), before);
}

// Someone who can write into the storage folder plants a FIFO and a device node at keys of
// stored objects. Neither is read as an object: a FIFO would hold its reader until its planter
// let it go, and a device reads as whatever its driver makes up (here, zero bytes without
// end). Each read and head refuses at once, naming the key, and the objects beside are served.
TEST_F(LocalFolderProviderTests, FifosAndDevicesAtKeysAreRefusedAtOnce) {
    VORNHALE_REQUIRE_PEER(::geteuid() == 0, "root, for a device node");
    provider.connect();
    // Real objects are stored under all three keys first. Two are then displaced by nodes, and the
    // third stays to show that its neighbours do not affect it.
    for (const char* key : {"kept/pipe.bin", "kept/device.bin", "kept/plain.bin"})
        provider.upload(key, source(bytesOf("stored bytes")), 12, nullptr);
    testing::plantFifo(store / "kept/pipe.bin");
    testing::plantZeroDevice(store / "kept/device.bin");
    const testing::FifoWatchdog watchdog({store / "kept/pipe.bin"});

    // The ranged read asks the device for 1 MiB, which it could supply in full as zeros, so only a
    // check of the file's type can refuse it. The range from 0 to 0 needs no bytes at all and must
    // still be refused.
    for (const std::string key : {"kept/pipe.bin", "kept/device.bin"}) {
        const std::vector<std::pair<std::string, std::function<void()>>> calls = {
            {"download", [&] { provider.download(key, std::nullopt); }},
            {"ranged download", [&] { provider.download(key, std::nullopt, ByteRange{0, 1 << 20}); }},
            {"empty ranged download", [&] { provider.download(key, std::nullopt, ByteRange{0, 0}); }},
            {"head", [&] { provider.head(key, std::nullopt); }},
        };
        for (const auto& [what, call] : calls) {
            const auto e = providerErrorOf(call);
            EXPECT_EQ(e.code(), ProviderError::Code::other) << what << " of " << key;
            EXPECT_EQ(e.message(), "\u201c" + (store / key).string() + "\u201d is not a file Vornhale made.")
                << what << " of " << key;
        }
    }
    EXPECT_EQ(watchdog.released(), 0) << "a read waited at the FIFO for a writer";
    EXPECT_EQ(provider.download("kept/plain.bin", std::nullopt), bytesOf("stored bytes"));
    EXPECT_EQ(provider.list(""), (std::vector<RemoteObject>{{"kept/plain.bin", 12, {}}}));
    // They go as names when their keys are deleted or stored again.
    provider.deleteObject("kept/pipe.bin", std::nullopt);
    // symlink_status looks at the name itself, so the check is that nothing of any kind is left
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store / "kept/pipe.bin")));
    provider.upload("kept/device.bin", source(bytesOf("new")), 3, nullptr);
    // Getting "new" back shows that the upload put a regular file in the node's place. Bytes
    // written into the device would not have come back.
    EXPECT_EQ(provider.download("kept/device.bin", std::nullopt), bytesOf("new"));
}

TEST_F(LocalFolderProviderTests, AbandonedUploadsOlderThanAnHourAreRemoved) {
    provider.connect();
    const std::string oldName = "." + Uuid::random().upperText() + ".part";
    const std::string youngName = "." + Uuid::random().upperText() + ".part";
    const std::string lowerName = "." + Uuid::random().lowerText() + ".part";
    const std::string linkName = "." + Uuid::random().upperText() + ".part";
    const std::string outsideName = "." + Uuid::random().upperText() + ".part";
    testing::writeText(store / "a/b" / oldName, "old");
    testing::writeText(store / "a" / youngName, "young");
    testing::writeText(store / "a" / lowerName, "not ours");
    testing::writeText(store / "a/movie.part", "a user's file");
    testing::writeText(dir / "outside" / outsideName, "outside");
    fs::create_symlink(dir / "outside" / outsideName, store / "a" / linkName);
    fs::create_symlink(dir / "outside", store / "a/linked");
    // The list leaves out youngName, which keeps its present time and so must survive by age
    // alone. The others are two hours old, past the limit of one hour, so those that survive do so
    // by their name or their place.
    for (const auto& p :
         {store / "a/b" / oldName, store / "a" / lowerName, store / "a/movie.part", dir / "outside" / outsideName})
        ageBy(p, std::chrono::hours(2));
    // Ages the link itself. Otherwise it would count as young, and its survival would not show
    // that links are spared.
    ageBy(store / "a" / linkName, std::chrono::hours(2), true);

    // Cleans one folder only. The file is then put back and aged again, so that the run from the
    // top has to find it two levels down.
    provider.removeAbandonedUploads("a/b");
    EXPECT_FALSE(fs::exists(store / "a/b" / oldName));
    testing::writeText(store / "a/b" / oldName, "old again");
    ageBy(store / "a/b" / oldName, std::chrono::hours(2));

    provider.removeAbandonedUploads("");
    // Only oldName is gone. Its folder a/b stays though now empty, and a/linked appears without
    // its contents because namesIn does not go through links.
    EXPECT_EQ(namesIn(store), (std::set<std::string>{"a", "a/b", "a/" + youngName, "a/" + lowerName, "a/movie.part",
                                                     "a/" + linkName, "a/linked"}));
    EXPECT_TRUE(fs::exists(dir / "outside" / outsideName));
}

TEST_F(LocalFolderProviderTests, AnUploadStopsWhenCancelledMidCopy) {
    provider.connect();
    // A FIFO as the source lets the test decide when bytes arrive, and so cancel at a known point
    // in the copy. It lies outside the store, which must be empty at the end.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::signal(SIGPIPE, SIG_IGN); // the copy stops reading; the writer then sees EPIPE
    std::stop_source stop;
    // Opening a FIFO for writing blocks until someone opens it for reading, so the writer needs a
    // thread of its own while the upload below acts as the reader. The thread uses stop and fifo
    // by reference; both are declared before it and so outlive it.
    std::jthread writer([&] {
        files::Fd out = files::openFile(fifo, O_WRONLY);
        const Bytes chunk(4096, 'c');
        files::writeAll(out.get(), chunk.data(), chunk.size());
        stop.request_stop(); // before the second chunk exists, so the copy sees it after reading more
        try {
            // Together with the first chunk this makes 3 * 4096 = 12288 bytes, the size announced
            // to the upload. These writes may fit in the pipe's buffer or fail because the reader
            // has gone; the test accepts both.
            for (int i = 0; i < 2; ++i) files::writeAll(out.get(), chunk.data(), chunk.size());
        } catch (const PosixError&) {
        }
    });
    EXPECT_THROW(provider.upload("streamed", fifo, 12288, nullptr, stop.get_token()), OperationCancelled);
    writer.join();
    // Cancelling must clear away the temporary file as well, since an empty store leaves no room
    // for a partial copy.
    EXPECT_TRUE(fs::is_empty(store));
}

} // namespace
} // namespace vornhale
