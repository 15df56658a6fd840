// The tree host over real directories on disk.
#include "core/tree/TreeHost.hpp"

#include "core/engine/RoomEngine.hpp"

#include <cstdio>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <vector>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "storage/Hashing.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::readText;
using vornhale::testing::TempDir;
using vornhale::testing::writeText;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link gives its own facts and not its target's. A missing file throws
// instead of passing on a zeroed struct that a comparison might accept.
struct stat lstatOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
    return st;
}

std::uint64_t inode(const fs::path& path) { return lstatOf(path).st_ino; }

// One number per time, in the unit of HostFile's mtime: 1500000000 s and 987654321 ns give
// 1500000000987654321.
std::int64_t ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The array order, access time before modification time, is what utimensat expects. Times must not
// be negative: the remainder would be negative too, and the call refuses such nanoseconds.
void setTimes(const fs::path& path, std::int64_t atime, std::int64_t mtime) {
    const timespec times[2] = {{.tv_sec = atime / 1'000'000'000, .tv_nsec = atime % 1'000'000'000},
                               {.tv_sec = mtime / 1'000'000'000, .tv_nsec = mtime % 1'000'000'000}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

// Reads the mark straight from the disk, so a test can check it without relying on the host's own
// stubMark. The length comes from the return value because attribute values have no closing zero.
// An error, be it a missing attribute or one longer than the buffer, reads as no mark.
std::optional<std::string> attribute(const fs::path& path) {
    char value[256];
    const ssize_t n = ::lgetxattr(path.c_str(), TreeHost::stubAttribute, value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(n));
}

// Content that is not the same in every block, so a wrong offset shows.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    // Byte 0 is 'a' and byte 1 is 'h'. Byte 4096 is 'v', as (28672 + 1) % 26 is 21, so a block
    // written at its neighbour's place does not match.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return text;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Has the length of a SHA-256 in hex but belongs to none of the contents written here: free stores
// the mark it is given without comparing it with the file.
const std::string hashA(64, 'a');

// Gives a test an empty temporary folder and a host that is made on first use, so a test may still
// point `tree` elsewhere before it calls host() or make().
class TreeHostTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the host is gone before the folder under it is
    // removed.
    TempDir dir;
    fs::path tree = dir / "Rooms" / "R1" / "tree";

    TreeHost& host() {
        if (!host_) host_ = std::make_unique<TreeHost>(tree);
        return *host_;
    }
    // A file written under the tree (the tree is made first), by its inode number.
    std::uint64_t make(const std::string& path, const std::string& content) {
        // Constructing the host makes the tree directory. The write that follows goes past the
        // host, with no note to it, so a new file has to be found by the host's own lookup.
        host();
        writeText(tree / path, content);
        return inode(tree / path);
    }

private:
    std::unique_ptr<TreeHost> host_;
};

} // namespace

TEST_F(TreeHostTest, MakesTheTreeAndKnowsItsOwnDirectory) {
    TreeHost& h = host();
    EXPECT_TRUE(fs::is_directory(tree));
    EXPECT_EQ(h.tree(), fs::canonical(tree));
    EXPECT_EQ(h.rootIno(), inode(tree));
    EXPECT_EQ(h.dev(), lstatOf(tree).st_dev);
    // The root is a directory and not a file, so path and stat have no answer for it, while
    // directoryPath gives the empty relative path.
    EXPECT_FALSE(h.path(h.rootIno()));
    EXPECT_EQ(h.directoryPath(h.rootIno()), "");
    EXPECT_FALSE(h.stat(h.rootIno()));
    const auto space = h.diskSpace();
    EXPECT_GT(space.total, 0);
    EXPECT_LE(space.free, space.total);
    EXPECT_TRUE(h.marksStubs());
    EXPECT_EQ(h.freeConcurrency(), 1);
}

TEST_F(TreeHostTest, ABoundedReadRefusesALongerFileAndDigestsStream) {
    const std::string content = pattern(3 << 20);
    const auto id = make("a.bin", content);
    // The limit is inclusive: 3145728 bytes are read with a limit of 3145728 and refused with
    // 3145727. A limit of zero means zero bytes, not "no limit".
    const struct {
        std::size_t limit;
        bool refused;
    } cases[] = {{content.size(), false}, {content.size() - 1, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        if (c.refused) {
            try {
                host().readAtMost(id, c.limit);
                ADD_FAILURE() << "read past the limit";
            } catch (const PosixError& e) {
                EXPECT_EQ(e.code(), EFBIG);
            }
        } else {
            EXPECT_EQ(host().readAtMost(id, c.limit).first, bytesOf(content));
        }
    }
    EXPECT_TRUE(host().checksContent());
    using Kind = RoomHost::ContentLook::Kind;
    // A file of several read blocks, and one that fits a single read.
    const auto small = make("small.txt", "abc");
    for (const auto& [file, bytes] : {std::pair{id, content}, std::pair{small, std::string("abc")}}) {
        const HostFile facts = *host().stat(file);
        // The caller hands in the size and mtime it has on record; with both matching, the host
        // reads the file and returns the SHA-256 of its bytes.
        const auto looked = host().lookAtContent(file, facts.size, facts.mtime);
        EXPECT_EQ(looked.kind, Kind::read);
        EXPECT_EQ(looked.digest, hashing::sha256(bytes));
        // Another size or time than recorded is a change; it is not read.
        for (const auto& [size, mtime] : {std::pair{facts.size - 1, facts.mtime}, std::pair{facts.size, facts.mtime + 1}}) {
            const auto changed = host().lookAtContent(file, size, mtime);
            EXPECT_EQ(changed.kind, Kind::changed);
            EXPECT_EQ(changed.digest, std::nullopt);
        }
    }
    const HostFile facts = *host().stat(id);
    // A file that is gone is an answer of its own kind here, neither a change nor an exception.
    fs::remove(tree / "a.bin");
    EXPECT_EQ(host().lookAtContent(id, facts.size, facts.mtime).kind, Kind::missing);
}

TEST_F(TreeHostTest, WalkAndPathsAgreeUnderANonAsciiRealPath) {
    // Must come before the first make(), which builds the host on whatever `tree` holds at that
    // moment.
    tree = dir / "Ördner ü" / "tree";
    fs::create_directories(dir / "elsewhere");
    const auto a = make("a.txt", "one");
    const auto b = make("Sub dir/é/b.bin", "two");
    const auto hidden = make(".hidden", "h");
    const auto linked = make("x/orig", "linked");
    fs::create_hard_link(tree / "x/orig", tree / "x/second");
    writeText(dir / "elsewhere" / "outside", "not ours");
    fs::create_symlink(dir / "elsewhere" / "outside", tree / "link-to-outside");
    fs::create_directory_symlink(dir / "elsewhere", tree / "dir-link");

    // A multimap, because a file with two hard links is visited once under each name with the same
    // inode number.
    std::multimap<std::uint64_t, std::string> seen;
    std::map<std::uint64_t, HostFile> facts;
    host().enumerate([&](std::uint64_t id, const std::string& path, const HostFile& file) {
        seen.emplace(id, path);
        facts[id] = file;
    });
    // The five are a.txt, b.bin, .hidden and the two names of the linked file. The two symbolic
    // links are neither listed nor followed, so nothing from "elsewhere" shows up.
    EXPECT_EQ(seen.size(), 5u);
    for (auto id : {a, b, hidden}) {
        ASSERT_EQ(seen.count(id), 1u);
        EXPECT_EQ(host().path(id), seen.find(id)->second);
        EXPECT_EQ(host().fileAtPath(seen.find(id)->second), id);
    }
    EXPECT_EQ(seen.find(b)->second, "Sub dir/é/b.bin");
    ASSERT_EQ(seen.count(linked), 2u);
    EXPECT_EQ(facts[linked].links, 2);
    EXPECT_EQ(host().path(linked), "x/orig"); // the smaller of its names
    EXPECT_EQ(facts[a].size, 3);
    EXPECT_EQ(facts[a].mtime, ns(lstatOf(tree / "a.txt").st_mtim));
    EXPECT_TRUE(facts[a].born);
    EXPECT_EQ(host().directoryPath(inode(tree / "Sub dir/é")), "Sub dir/é");
}

TEST_F(TreeHostTest, NamesAreFoundAgainAfterRenamesMadePastTheHost) {
    const auto id = make("a/b/file", "content");
    const auto folder = inode(tree / "a/b");
    ASSERT_EQ(host().path(id), "a/b/file");
    // The renames go straight to the disk without a note, so the host has to discover by itself
    // that the path it gave before no longer holds.
    fs::rename(tree / "a/b/file", tree / "a/moved");
    EXPECT_EQ(host().path(id), "a/moved");
    // Renaming the upper folder changes the path of everything below it, though "b" itself is not
    // touched. Both the file and the inner folder must answer with the new prefix.
    fs::rename(tree / "a", tree / "top");
    EXPECT_EQ(host().path(id), "top/moved");
    EXPECT_EQ(host().directoryPath(folder), "top/b");
    const auto fresh = make("top/b/new", "n");
    EXPECT_EQ(host().path(fresh), "top/b/new");
    // With its last name gone the file is a plain absence: an empty answer from both calls and no
    // exception.
    fs::remove(tree / "top/moved");
    EXPECT_FALSE(host().path(id));
    EXPECT_FALSE(host().stat(id));
}

TEST_F(TreeHostTest, ANoteOfChangedEntriesIsTakenInAtOnce) {
    const auto id = make("d/one", "1");
    const auto folder = inode(tree / "d");
    ASSERT_EQ(host().path(id), "d/one");
    fs::rename(tree / "d/one", tree / "d/two");
    // This note names the folder but not what changed in it, unlike noteEntryRemoved,
    // noteEntryAdded and noteEntryMoved, which carry the entry's name.
    host().noteEntriesChanged(folder);
    EXPECT_EQ(host().path(id), "d/two");
}

// A removed name goes alone; the directory, whose time moved, is still read again whole by
// the next lookup that misses, so what changed past the host is found as before.
TEST_F(TreeHostTest, ARemovedNameGoesAloneAndTheDirectoryIsStillReadAgainLater) {
    const auto kept = make("d/kept", "k");
    const auto gone = make("d/gone", "g");
    const auto linked = make("d/linked", "l");
    // The second name lies outside "d", so the file outlives the removal of "d/linked" and needs
    // another path as its answer.
    ASSERT_EQ(::link((tree / "d/linked").c_str(), (tree / "e-linked").c_str()), 0);
    const auto folder = inode(tree / "d");
    const auto inner = make("d/sub/inner", "i");
    // These lookups fill the index before anything is removed. Without them the first lookup after
    // the notes would list the disk as it then is, and would pass whatever the notes had done.
    ASSERT_EQ(host().path(gone), "d/gone");
    ASSERT_EQ(host().path(inner), "d/sub/inner");
    ASSERT_EQ(host().path(linked), "d/linked");

    fs::remove(tree / "d/gone");
    host().noteEntryRemoved(folder, "gone");
    fs::remove(tree / "d/linked");
    host().noteEntryRemoved(folder, "linked");
    // One note for the folder has to take away what lay beneath it too: "inner" gets no note of
    // its own.
    fs::remove_all(tree / "d/sub");
    host().noteEntryRemoved(folder, "sub");
    // A note about a name the index does not hold must change nothing and raise no error.
    host().noteEntryRemoved(folder, "never-there");
    EXPECT_FALSE(host().path(gone));
    EXPECT_FALSE(host().path(inner));
    EXPECT_EQ(host().path(linked), "e-linked") << "its other name stays";
    EXPECT_EQ(host().path(kept), "d/kept");
    const auto fresh = make("d/fresh", "f"); // made past the host
    EXPECT_EQ(host().path(fresh), "d/fresh");
}

// Names made, linked, renamed, exchanged and replaced are taken in one at a time; the index
// then answers as one that listed the whole tree afresh would, without reading any folder
// again to answer.
TEST_F(TreeHostTest, NamesMadeOrMovedAreTakenInAloneAndAgreeWithAWholeListing) {
    for (const char* name : {"d/a", "d/c", "d/x", "e/b", "e/y"}) make(name, name);
    // The folders' numbers stay good through the steps, since neither "d" nor "e" is itself
    // renamed or replaced.
    const auto d = inode(tree / "d"), e = inode(tree / "e");
    std::vector<std::uint64_t> files;
    // Taken before any change, in the order d/a, d/c, d/x, e/b, e/y. The checks at the end use
    // these positions to follow a file to its new name.
    for (const char* name : {"d/a", "d/c", "d/x", "e/b", "e/y"}) files.push_back(inode(tree / name));
    ASSERT_EQ(host().path(files[0]), "d/a"); // the whole tree is listed once

    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"create", [&] {
             writeText(tree / "d/new", "n");
             host().noteEntryAdded(d, "new");
         }},
        {"mkdir and a file in it", [&] {
             fs::create_directory(tree / "d/sub");
             // The folder is noted while still empty, so the file made in it afterwards needs a
             // note of its own, under the new folder's number.
             host().noteEntryAdded(d, "sub");
             writeText(tree / "d/sub/inner", "i");
             host().noteEntryAdded(inode(tree / "d/sub"), "inner");
         }},
        {"hard link", [&] {
             fs::create_hard_link(tree / "d/new", tree / "e/link");
             host().noteEntryAdded(e, "link");
         }},
        {"symbolic link", [&] {
             fs::create_symlink("new", tree / "d/sym");
             // The link is noted like any other name. `present` leaves links out, so this step
             // checks that the note disturbs none of the other answers.
             host().noteEntryAdded(d, "sym");
         }},
        {"rename across folders", [&] {
             fs::rename(tree / "d/a", tree / "e/a2");
             host().noteEntryMoved(d, "a", e, "a2");
         }},
        {"rename over a file", [&] {
             fs::rename(tree / "e/b", tree / "d/c");
             // The note tells of the move and says nothing of the file that was at "d/c". The host
             // has to drop that one itself, or its number would go on answering with a path that
             // now belongs to another file.
             host().noteEntryMoved(e, "b", d, "c");
         }},
        {"rename a folder", [&] {
             fs::rename(tree / "d/sub", tree / "e/sub2");
             host().noteEntryMoved(d, "sub", e, "sub2");
         }},
        {"exchange", [&] {
             // Both names still exist afterwards with their files swapped, yet the note has the
             // same form as for a plain rename. Dropping "d/x" as the old name would lose the file
             // that came from "e/y".
             ASSERT_EQ(::renameat2(AT_FDCWD, (tree / "d/x").c_str(), AT_FDCWD, (tree / "e/y").c_str(), RENAME_EXCHANGE), 0);
             host().noteEntryMoved(d, "x", e, "y");
         }},
        {"rename onto another name of the same file", [&] {
             // When both names already belong to one file, rename succeeds and does nothing. The
             // note thus reports a move that did not happen, and "e/link" must not be taken as
             // gone.
             ASSERT_EQ(::rename((tree / "e/link").c_str(), (tree / "d/new").c_str()), 0);
             host().noteEntryMoved(e, "link", d, "new");
         }},
        {"a note of a name not made", [&] { host().noteEntryAdded(d, "never-there"); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        TreeHost whole(tree); // knows nothing yet: its first answer lists the whole tree
        std::set<std::uint64_t> present;
        for (const auto& entry : fs::recursive_directory_iterator(tree))
            if (!entry.is_symlink() && entry.is_regular_file()) present.insert(inode(entry.path()));
        // Taken after the step's notes, so work done by the notes themselves is not counted and a
        // difference can only come from the lookups that follow.
        const auto before = host().indexStats();
        for (std::uint64_t id : present) EXPECT_EQ(host().path(id), whole.path(id)) << id;
        for (const char* folder : {"d", "e", "e/sub2"}) {
            // "e/sub2" does not exist until the step that renames the folder.
            if (!fs::is_directory(tree / folder)) continue;
            EXPECT_EQ(host().directoryPath(inode(tree / folder)), whole.directoryPath(inode(tree / folder)));
        }
        EXPECT_EQ(host().indexStats(), before) << "a folder was read again to answer";
        // A file that lost its last name must stop answering, which a comparison over the present
        // files alone would not show.
        for (std::uint64_t id : files) {
            if (!present.contains(id)) {
                EXPECT_FALSE(host().path(id)) << id;
            }
        }
    }
    // No step after the replacement makes a new file in the tree, so this number cannot have come
    // back under another name there.
    EXPECT_EQ(host().path(files[1]), std::nullopt) << "the replaced file";
    EXPECT_EQ(host().path(inode(tree / "e/sub2/inner")), "e/sub2/inner");
    EXPECT_EQ(host().path(files[2]), "e/y");
    EXPECT_EQ(host().path(files[4]), "d/x");
    EXPECT_EQ(host().path(inode(tree / "d/new")), "d/new") << "both names stay";
    EXPECT_TRUE(fs::exists(tree / "e/link"));
}

TEST_F(TreeHostTest, PathsOutsideTheTreeOrThroughLinksAreRefused) {
    make("inside", "x");
    fs::create_directories(dir / "out");
    writeText(dir / "out" / "f", "outside");
    // "via" lies inside the tree but leads out of it, and "alias" is a link to a file that is
    // inside. Both are refused: a link is not followed, wherever it points.
    fs::create_directory_symlink(dir / "out", tree / "via");
    fs::create_symlink(tree / "inside", tree / "alias");
    EXPECT_FALSE(host().fileAtPath("../../out/f"));
    EXPECT_FALSE(host().fileAtPath((dir / "out" / "f").string()));
    EXPECT_FALSE(host().fileAtPath("via/f"));
    EXPECT_FALSE(host().fileAtPath("alias"));
    EXPECT_FALSE(host().fileAtPath(""));
    // The same call with a plain name succeeds, so the refusals above are not the answer to
    // everything.
    EXPECT_TRUE(host().fileAtPath("inside"));
}

TEST_F(TreeHostTest, FreeKeepsNameSizeTimesAndModeAndRestoreBringsTheContentBack) {
    // The odd 123 bytes leave the last block partly filled, so freeing and restoring must also
    // cope with a tail that ends within a block.
    const std::string content = pattern(3 * 1024 * 1024 + 123);
    const auto id = make("big.bin", content);
    ::chmod((tree / "big.bin").c_str(), 0640);
    // The two times differ and use all nine digits of the nanoseconds, so swapped or rounded times
    // show up in the checks below.
    setTimes(tree / "big.bin", 1'600'000'000'123'456'789, 1'500'000'000'987'654'321);
    // Taken after the mode and times are set: free compares the file with these facts, and an
    // earlier stat would hold the old mtime.
    const HostFile before = *host().stat(id);

    ASSERT_TRUE(host().free(id, before, hashA));
    const auto st = lstatOf(tree / "big.bin");
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
    EXPECT_LT(st.st_blocks * 512, 64 * 1024); // no data blocks, at most the attribute's
    EXPECT_EQ(ns(st.st_mtim), before.mtime);
    EXPECT_EQ(ns(st.st_atim), 1'600'000'000'123'456'789);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(attribute(tree / "big.bin"), hashA);
    const HostFile freed = *host().stat(id);
    EXPECT_TRUE(freed.sameContent(before));
    EXPECT_TRUE(freed.hasHoles());
    EXPECT_EQ(host().stubMark(id), hashA);
    EXPECT_EQ(host().path(id), "big.bin");

    const Bytes bytes = bytesOf(content);
    // Half is 1572925, which is 61 bytes into a block. The two pieces meet inside that block, so
    // writing the first half after the second must not wipe the bytes already there.
    const std::size_t half = bytes.size() / 2;
    host().restore(id, Bytes(bytes.begin() + static_cast<long>(half), bytes.end()), static_cast<std::int64_t>(half));
    host().restore(id, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(half)), 0);
    // The mark outlasts the data: a file whose restore stops halfway can still be told from a
    // finished one.
    EXPECT_EQ(host().stubMark(id), hashA); // until the restore is finished
    // Writing the pieces moves the mtime, so the recorded one is handed in to be set at the end.
    host().finishRestoring(id, before.mtime);
    EXPECT_FALSE(host().stubMark(id));
    EXPECT_EQ(readText(tree / "big.bin"), content);
    const HostFile back = *host().stat(id);
    EXPECT_EQ(back.mtime, before.mtime);
    EXPECT_EQ(back.size, before.size);
    EXPECT_FALSE(back.hasHoles());
    EXPECT_EQ(lstatOf(tree / "big.bin").st_mode & 07777, 0640u);
}

TEST_F(TreeHostTest, ABatchOfRestoresEndsEachFileAndTellsOfOneThatIsGone) {
    std::vector<RoomHost::Restored> batch;
    std::map<std::uint64_t, std::string> contents;
    for (const std::string name : {"a.txt", "b.bin", "gone.txt", "read-only.txt"}) {
        const std::string content = pattern(name == "b.bin" ? 2 * 1024 * 1024 : 5000);
        const auto id = make(name, content);
        if (name == "read-only.txt") ::chmod((tree / name).c_str(), 0440);
        const HostFile before = *host().stat(id);
        ASSERT_TRUE(host().free(id, before, hashA));
        // The bytes are back but the mark stays on; ending the restore is left to the one batch
        // call below.
        host().restore(id, bytesOf(content), 0);
        batch.push_back({.id = id, .mtime = before.mtime});
        contents[id] = content;
    }
    // Removed after its bytes were restored, so this entry fails in the finishing step, amid
    // others that must still succeed.
    fs::remove(tree / "gone.txt");
    std::vector<std::pair<std::uint64_t, int>> ended; // errno, 0 for none
    host().finishRestoringAll(batch, [&](std::uint64_t id, const std::exception* failure) {
        // A null pointer means success, and dynamic_cast passes null through. The -1 keeps a
        // failure of another type from being mistaken for an errno or for success.
        const auto* posix = dynamic_cast<const PosixError*>(failure);
        ended.emplace_back(id, failure ? (posix ? posix->code() : -1) : 0);
    });
    ASSERT_EQ(ended.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto id = batch[i].id;
        // Results come in the order of the batch, one for each entry, the failed one included.
        EXPECT_EQ(ended[i].first, id);
        const auto path = host().path(id);
        if (!path) {
            EXPECT_EQ(ended[i].second, ENOENT);
            continue;
        }
        SCOPED_TRACE(*path);
        EXPECT_EQ(ended[i].second, 0);
        EXPECT_FALSE(host().stubMark(id));
        EXPECT_EQ(readText(tree / *path), contents[id]);
        EXPECT_EQ(host().stat(id)->mtime, batch[i].mtime);
    }
    EXPECT_EQ(lstatOf(tree / "read-only.txt").st_mode & 07777, 0440u);
}

TEST_F(TreeHostTest, AFileThatChangedIsNotFreed) {
    const auto id = make("doc", pattern(100000));
    ::setxattr((tree / "doc").c_str(), "user.other", "keep", 4, 0);
    HostFile expected = *host().stat(id);
    const auto st = lstatOf(tree / "doc");
    struct Case {
        const char* name;
        HostFile expecting;
    };
    HostFile movedByOne = expected;
    movedByOne.mtime += 1;
    HostFile otherSize = expected;
    otherSize.size += 1;
    HostFile otherBirth = expected;
    // Same size and same mtime but another birth time: the inode number now stands for a different
    // file, whose content must not be given up.
    otherBirth.born = *expected.born - 1;
    for (const Case& c : {Case{"mtime moved by 1 ns", movedByOne}, Case{"another size", otherSize},
                          Case{"another file under its number", otherBirth}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(host().free(id, c.expecting, hashA));
        const auto now = lstatOf(tree / "doc");
        EXPECT_EQ(now.st_size, st.st_size);
        // An unchanged block count shows that the refusal came before any content was released,
        // not after a part of it.
        EXPECT_EQ(now.st_blocks, st.st_blocks);
        EXPECT_EQ(ns(now.st_mtim), ns(st.st_mtim));
        EXPECT_FALSE(attribute(tree / "doc"));
        EXPECT_EQ(readText(tree / "doc"), pattern(100000));
    }
    char other[8];
    EXPECT_EQ(::getxattr((tree / "doc").c_str(), "user.other", other, sizeof other), 4);
}

TEST_F(TreeHostTest, MarksAreSetAndTakenOffAndAMissingOneIsNoError) {
    const auto id = make("m", "x");
    // Taking off a mark that was never set succeeds, while setting one on a file that does not
    // exist throws, as the last check shows.
    EXPECT_NO_THROW(host().setStubMark(id, std::nullopt));
    host().setStubMark(id, hashA);
    EXPECT_EQ(host().stubMark(id), hashA);
    host().setStubMark(id, std::nullopt);
    EXPECT_FALSE(host().stubMark(id));
    EXPECT_FALSE(attribute(tree / "m"));
    EXPECT_THROW(host().setStubMark(999999999, hashA), PosixError);
}

TEST_F(TreeHostTest, RepairStubLeavesARightSizedFileAloneAndOtherwiseSetsSizeAndMtime) {
    const auto id = make("s", pattern(5000));
    setTimes(tree / "s", 1'400'000'000'000'000'000, 1'450'000'000'000'000'000);
    // The size is already 5000, so the mtime argument of 1000 is ignored and the file keeps its
    // own time.
    host().repairStub(id, 5000, 1'000);
    EXPECT_EQ(ns(lstatOf(tree / "s").st_mtim), 1'450'000'000'000'000'000);
    // Now the size differs, so both size and mtime are set. The atime has to survive the change.
    host().repairStub(id, 9000, 1'460'000'000'000'000'001);
    const auto st = lstatOf(tree / "s");
    EXPECT_EQ(st.st_size, 9000);
    EXPECT_EQ(ns(st.st_mtim), 1'460'000'000'000'000'001);
    EXPECT_EQ(ns(st.st_atim), 1'400'000'000'000'000'000);
}

TEST_F(TreeHostTest, ReadAndHeaderGiveTheContent) {
    const auto id = make("r", "hello world");
    const auto [bytes, file] = host().read(id);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello world");
    EXPECT_EQ(file.size, 11);
    EXPECT_EQ(host().header(id, 5), bytesOf("hello"));
    EXPECT_EQ(host().header(id, 100), bytesOf("hello world"));
    // For an unknown file, header gives no bytes while read throws, so a caller that must tell an
    // empty file from a missing one cannot rely on header.
    EXPECT_TRUE(host().header(424242424, 5).empty());
    EXPECT_THROW(host().read(424242424), PosixError);
}

// Reading in blocks hands out no block over its size, and whole reads stop at a cap.
TEST_F(TreeHostTest, ReadsInBoundedBlocksAndCapsWholeReads) {
    const std::string content = pattern(3 * 1024 * 1024 + 5);
    const auto id = make("blocks.bin", content);
    std::string seen;
    std::size_t largest = 0;
    // The content is 5 bytes longer than three blocks of 1 MiB. Appending the blocks as they come
    // also checks that they arrive in file order without gaps.
    const HostFile facts = host().readBlocks(id, 1 << 20, [&](std::span<const std::uint8_t> block) {
        largest = std::max(largest, block.size());
        seen.append(block.begin(), block.end());
    });
    EXPECT_EQ(seen, content);
    EXPECT_EQ(largest, std::size_t(1) << 20);
    EXPECT_EQ(facts.size, static_cast<std::int64_t>(content.size()));

    // An empty file stretched to one byte over the cap: the length is all hole, so the test passes
    // the limit without writing that much data.
    const auto big = make("big.bin", "");
    ::truncate((tree / "big.bin").c_str(), TreeHost::readLimit + 1);
    try {
        host().read(big);
        ADD_FAILURE() << "a whole read past the cap";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.code(), EFBIG);
    }
}

// Bytes restored into a stub go again with takeBack: holes only, same size, mark and mtime.
TEST_F(TreeHostTest, TakeBackLeavesTheStubAsItWas) {
    const std::string content = pattern(600000);
    const auto id = make("stub.bin", content);
    const HostFile before = *host().stat(id);
    ASSERT_TRUE(host().free(id, before, hashA));
    // Fills the whole stub with bytes that differ from the original content, so there is real data
    // to give up again.
    host().restore(id, bytesOf(std::string(content.size(), 'x')), 0);
    // The restore moved the mtime, so the caller passes in the one the stub had.
    host().takeBack(id, before.mtime);
    const HostFile after = *host().stat(id);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.mtime, before.mtime);
    EXPECT_EQ(host().stubMark(id), hashA);
    files::Fd fd(::open((tree / "stub.bin").c_str(), O_RDONLY));
    // Cleared first so that an older error cannot pass for this one. SEEK_DATA from offset 0 fails
    // with ENXIO when no data follows up to the end, which means the file is one single hole.
    errno = 0;
    EXPECT_LT(::lseek(fd.get(), 0, SEEK_DATA), 0);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(TreeHostTest, SnapshotCopiesKeepingTimesWhereTheFileSystemCannotClone) {
    const std::string content = pattern(2 * 1024 * 1024 + 7);
    const auto id = make("up/load.bin", content);
    setTimes(tree / "up/load.bin", 1'650'000'000'111'111'111, 1'640'000'000'222'222'222);
    // The copy goes beside the tree and not into it, so a walk of the tree does not meet it. Its
    // parent folders do not exist beforehand.
    const fs::path copy = dir / "Rooms" / "R1" / "staging" / "job" / "copy";
    const HostFile file = host().snapshot(id, copy);
    EXPECT_EQ(file.size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(file.mtime, 1'640'000'000'222'222'222);
    EXPECT_EQ(ns(lstatOf(copy).st_atim), 1'650'000'000'111'111'111);
    // Copying for an upload is no use of the file.
    EXPECT_EQ(ns(lstatOf(tree / "up/load.bin").st_atim), 1'650'000'000'111'111'111);
    EXPECT_EQ(readText(copy), content);
    EXPECT_TRUE(file.sameContent(*host().stat(id)));
    // The destination must be new.
    EXPECT_THROW(host().snapshot(id, copy), PosixError);
    // The refused second snapshot must leave the first copy whole, not truncated or removed.
    EXPECT_EQ(readText(copy), content);
}

TEST_F(TreeHostTest, AFileGivenADeletedFilesNumberIsTakenForANewFile) {
    const auto old = make("old.bin", pattern(700000));
    const HostFile freedFile = *host().stat(old);
    ASSERT_TRUE(host().free(old, freedFile, hashA));
    const HostFile stub = *host().stat(old);
    ASSERT_TRUE(stub.born);
    ASSERT_LE(*stub.born, stub.ctime); // a file is born before any change of its own
    // The change time of the stub stands for the moment of the engine's last record; a birth time
    // later than this marks another file.
    const std::int64_t recorded = stub.ctime;

    // The file system's clock must move past the recorded change for birth times to differ.
    fs::remove(tree / "old.bin");
    // File times advance in coarse ticks, so files made right after one another can share one. The
    // tree's own ctime serves as the clock: it is touched until it passes the recorded value, and
    // the count keeps a stuck clock from looping forever.
    for (int i = 0; i < 100000 && ns(lstatOf(tree).st_ctim) <= recorded; ++i) {
        writeText(dir / "tick", "t");
        fs::remove(dir / "tick");
        ::utimensat(AT_FDCWD, tree.c_str(), nullptr, 0);
    }
    std::optional<std::uint64_t> reused;
    // The lowest free number goes first; files that miss it stay, using up lower numbers.
    for (int i = 0; i < 10000 && !reused; ++i) {
        const std::string name = "new" + std::to_string(i);
        writeText(tree / name, pattern(700000));
        // Files of the same size as the deleted one are made until one gets its number, so the
        // size alone cannot tell old from new.
        if (inode(tree / name) == old) reused = old;
    }
    VORNHALE_REQUIRE_PEER(reused, "a file system that hands deleted inode numbers out again");
    const HostFile fresh = *host().stat(old);
    ASSERT_TRUE(fresh.born);
    EXPECT_GT(*fresh.born, recorded); // what tells the engine its record is of another file
    EXPECT_FALSE(host().stubMark(old));

    // Even with the freed file's size and time, the new file is not given up.
    const auto path = tree / *host().path(old);
    setTimes(path, freedFile.mtime, freedFile.mtime);
    // Proves that size and mtime now agree, so the refusal below has to rest on something else,
    // such as the birth time.
    ASSERT_TRUE(host().stat(old)->sameContent(freedFile));
    EXPECT_FALSE(host().free(old, freedFile, hashA));
    EXPECT_EQ(readText(path), pattern(700000));
    EXPECT_FALSE(attribute(path));
}

TEST_F(TreeHostTest, HolesAreToldByTheFileNotByItsBlockCount) {
    const auto dense = make("dense", pattern(300000));
    ::setxattr((tree / "dense").c_str(), TreeHost::stubAttribute, hashA.data(), hashA.size(), 0);
    // The mark's attribute can add to the block count, but a dense file that carries a mark is
    // still dense.
    EXPECT_FALSE(host().stat(dense)->hasHoles());
    const auto sparse = make("sparse", "");
    // Stretching an empty file with truncate gives it a length of 1 MiB without any data.
    ASSERT_EQ(::truncate((tree / "sparse").c_str(), 1 << 20), 0);
    EXPECT_TRUE(host().stat(sparse)->hasHoles());
    // A small stub's attribute block outweighs its length; it is a stub all the same.
    const auto small = make("small", "");
    ASSERT_EQ(::truncate((tree / "small").c_str(), 999), 0);
    ::setxattr((tree / "small").c_str(), TreeHost::stubAttribute, hashA.data(), hashA.size(), 0);
    EXPECT_TRUE(host().stat(small)->hasHoles());
    const auto empty = make("empty", "");
    // With a length of zero there is nothing that could be a hole, so no allocated blocks is no
    // sign of a stub here.
    EXPECT_FALSE(host().stat(empty)->hasHoles());
    bool visited = false;
    // The walk builds its facts for many files at once; this checks that it finds holes just as
    // stat does.
    host().enumerate([&](std::uint64_t id, const std::string&, const HostFile& file) {
        if (id != sparse) return;
        visited = true;
        EXPECT_TRUE(file.hasHoles());
    });
    EXPECT_TRUE(visited);
}

namespace {

// Runs `body` in a child process as user and group `nobody`; true when it returned true.
bool asNobody(const std::function<bool()>& body) {
    // Permissions belong to the process, so the change of user happens in a child and the test
    // itself stays root. Checks made in the child do not reach the parent's results, hence the
    // plain true or false.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        bool ok = false;
        // An exception leaving the body would unwind into the copied test runner, which would then
        // go on running the tests a second time in the child.
        try {
            ok = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "as nobody: %s\n", e.what());
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal did not exit normally and so counts as false as well.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST_F(TreeHostTest, FilesWithoutOwnerWriteAreChangedAndKeepTheirPermissions) {
    // Root may write to a file whatever its mode, so the case has to run as an ordinary user to
    // mean anything.
    VORNHALE_REQUIRE_PEER(::getuid() == 0, "root, to run a part of the test as another user");
    const std::string content = pattern(600000);
    host();
    writeText(tree / "ro.bin", content);
    ::chmod((tree / "ro.bin").c_str(), 0444);
    // The child must own the files: only the owner or root may change a file's mode. The path is
    // quoted because it passes through a shell.
    ASSERT_EQ(::system(("chown -R 65534:65534 " + vornhale::testing::shellQuote(dir.path().string())).c_str()), 0);

    const fs::path treePath = tree;
    const bool ok = asNobody([&] {
        // The child opens a host of its own, so every step from finding the tree to finishing the
        // restore runs with the rights of `nobody`.
        TreeHost h(treePath);
        const auto id = *h.fileAtPath("ro.bin");
        const HostFile before = *h.stat(id);
        if (!h.free(id, before, hashA)) return false;
        // Checked after the free and again after the restore: if the host adds write permission to
        // do its work, it has to take it off each time.
        if ((lstatOf(treePath / "ro.bin").st_mode & 07777) != 0444) return false;
        if (h.stubMark(id) != hashA || !h.stat(id)->hasHoles()) return false;
        h.restore(id, bytesOf(content), 0);
        h.finishRestoring(id, before.mtime);
        return (lstatOf(treePath / "ro.bin").st_mode & 07777) == 0444 && !h.stubMark(id) &&
               readText(treePath / "ro.bin") == content;
    });
    EXPECT_TRUE(ok);
}

TEST_F(TreeHostTest, AFileSystemWithoutUserAttributesIsRefusedWithAClearMessage) {
    VORNHALE_REQUIRE_PEER(::getuid() == 0, "root, to mount a ramfs");
    const fs::path at = dir / "ramfs";
    fs::create_directories(at);
    ASSERT_EQ(::mount("ramfs", at.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
    try {
        // The refusal has to come when the host is made. The mark of a freed file lives in an
        // extended attribute, so on such a file system a stub could not be told from a file of
        // zeros.
        TreeHost h(at / "tree");
        ADD_FAILURE() << "a tree without extended attributes was taken";
    } catch (const TreeHost::Unsuitable& e) {
        EXPECT_NE(std::string(e.what()).find("without user extended attributes"), std::string::npos) << e.what();
    }
    ::umount2(at.c_str(), MNT_DETACH);
}

TEST_F(TreeHostTest, AFreeThatCannotBeginLeavesTheFileAsItWas) {
    VORNHALE_REQUIRE_PEER(::getuid() == 0, "root, to make a file append-only");
    const auto id = make("append-only.bin", pattern(600000));
    const HostFile before = *host().stat(id);
    const auto path = tree / "append-only.bin";
    // An append-only file cannot be opened for ordinary writing, not even by root, which makes
    // free fail before it touches the content.
    const auto chattr = vornhale::testing::run("chattr +a " + vornhale::testing::shellQuote(path.string()));
    VORNHALE_REQUIRE_PEER(chattr.exitCode == 0, "a file system that keeps append-only files: " + chattr.output);
    // A failure of the system is thrown, while a return of false is kept for a file that no longer
    // matches the expected facts.
    EXPECT_THROW(host().free(id, before, hashA), PosixError);
    // Taken off again because an append-only file cannot be deleted, and the temporary folder has
    // to be removed at the end.
    vornhale::testing::run("chattr -a " + vornhale::testing::shellQuote(path.string()));
    EXPECT_EQ(readText(path), pattern(600000));
    EXPECT_FALSE(attribute(path));
    EXPECT_FALSE(host().stat(id)->hasHoles());
}

TEST_F(TreeHostTest, ASmallFreedFileKeepsNoBlockOfItsContent) {
    // The sizes cover a single byte, a partly filled block, exactly one 4096-byte block, and 10000
    // bytes, which is two such blocks and a tail of 1808.
    for (const std::size_t size : {1u, 3000u, 4096u, 10000u}) {
        SCOPED_TRACE(size);
        const std::string name = "small" + std::to_string(size);
        const auto id = make(name, pattern(size));
        ASSERT_TRUE(host().free(id, *host().stat(id), hashA));
        const int fd = ::open((tree / name).c_str(), O_RDONLY);
        EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), -1); // no data anywhere: not even zeros in a last block
        ::close(fd);
        EXPECT_EQ(lstatOf(tree / name).st_size, static_cast<off_t>(size));
        EXPECT_TRUE(host().stat(id)->hasHoles());
        // The engine judges by the mark and the facts together; it must recognise even a one-byte
        // stub, whose attribute can take more room than its length.
        EXPECT_TRUE(RoomEngine::isTrustedStub(host().stubMark(id), *host().stat(id)));
    }
}

// A tree host on a disk that fails or slows down on cue.
class TreeHostFailingDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
        disk = std::make_unique<vornhale::testing::FaultyFileSystem>(dir / "backing", dir / "volume");
        // The host works on the mounted volume, so its calls pass through the layer that can fail
        // or stall. The tests reach the same files through backing() when they need to get around
        // that layer.
        host = std::make_unique<TreeHost>(disk->path() / "tree");
    }

    // Destroyed in reverse order: the host goes first, then the volume it works on, and last the
    // folder that holds both.
    TempDir dir;
    std::unique_ptr<vornhale::testing::FaultyFileSystem> disk;
    std::unique_ptr<TreeHost> host;
};

// A removal the volume reports is taken in while a lookup's sweep is still reading a folder
// from a slow disk: the volume's answer does not wait for that listing.
TEST_F(TreeHostFailingDiskTest, ARemovedNameIsTakenInWhileASweepReadsAFolder) {
    auto& volume = *disk;
    auto& host = *this->host;
    writeText(host.tree() / "slow" / "a", "a");
    writeText(host.tree() / "other" / "gone", "g");
    const auto other = inode(host.tree() / "other");
    const auto gone = inode(host.tree() / "other" / "gone");
    ASSERT_EQ(host.path(gone), "other/gone"); // the tree is listed once
    // Made past the host: the lookup of it reads "slow" again, and the disk holds it there.
    // The mount serves one call at a time, so the test works on the backing folder meanwhile.
    writeText(volume.backing() / "tree" / "slow" / "new", "n");
    // The number is read from the backing folder but is used to ask the host, so the mount has to
    // show the same inode numbers.
    const auto fresh = inode(volume.backing() / "tree" / "slow" / "new");
    volume.holdListingOf("tree/slow");
    // Runs on another thread because it blocks inside the held listing until releaseListing().
    auto looking = std::async(std::launch::async, [&] { return host.path(fresh); });
    // Without waiting for the hold, the removal could be noted before the sweep had begun, and the
    // test would prove nothing.
    const bool held = volume.awaitHeldListing(std::chrono::seconds(60));
    fs::remove(volume.backing() / "tree" / "other" / "gone");
    auto removing = std::async(std::launch::async, [&] { host.noteEntryRemoved(other, "gone"); });
    // Noted on its own thread with a time limit, so a host that makes the removal wait for the
    // listing gives a failed check here and not a test that hangs.
    const bool answered = held && removing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Must come before the get() calls and before the end of the test: the lookup cannot finish
    // while held, and a future from std::async waits for its thread when it is destroyed.
    volume.releaseListing();
    EXPECT_TRUE(held) << "the sweep never reached the folder";
    EXPECT_TRUE(answered) << "the removal waited for the listing";
    removing.get();
    EXPECT_EQ(looking.get(), "slow/new");
    EXPECT_FALSE(host.path(gone));
}

// On a disk that cannot read a folder, its files are not gone: the host says it cannot tell.
TEST_F(TreeHostFailingDiskTest, AFileThatCannotBeLookedAtIsAnErrorAndOnlyARealAbsenceIsGone) {
    auto& volume = *disk;
    auto& host = *this->host;
    writeText(host.tree() / "docs" / "a.txt", "kept");
    writeText(host.tree() / "docs" / "inner" / "b.txt", "kept too");
    writeText(host.tree() / "top.txt", "top");
    const auto a = inode(host.tree() / "docs" / "a.txt");
    const auto b = inode(host.tree() / "docs" / "inner" / "b.txt");
    const auto top = inode(host.tree() / "top.txt");
    // Makes the host learn both files while the disk still works, so the failures below hit files
    // it already knows.
    ASSERT_TRUE(host.stat(a));
    ASSERT_TRUE(host.stat(b));

    // A failing path also affects what lies below it: "tree/docs" stops both files,
    // "tree/docs/inner" only b.txt, and "tree/docs/a.txt" only itself.
    const struct {
        const char* failing;
        int error;
        bool aFails;
        bool bFails;
    } cases[] = {{"tree/docs", EIO, true, true},
                 {"tree/docs", EACCES, true, true},
                 {"tree/docs/inner", ENOMEM, false, true},
                 {"tree/docs/a.txt", EIO, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.failing) + " " + errnoName(c.error));
        volume.failBelow(c.failing, c.error);
        for (const auto& [id, fails, path] :
             {std::tuple(a, c.aFails, "docs/a.txt"), std::tuple(b, c.bFails, "docs/inner/b.txt")}) {
            if (!fails) {
                EXPECT_EQ(host.path(id), path);
                continue;
            }
            try {
                host.stat(id);
                ADD_FAILURE() << "stat answered for a file it cannot look at";
            } catch (const PosixError& e) {
                // The disk's own error comes through unchanged, so a caller can tell a failing
                // disk from a missing permission or a lack of memory.
                EXPECT_EQ(e.code(), c.error);
            }
            EXPECT_THROW(host.path(id), PosixError);
            EXPECT_THROW(host.stubMark(id), PosixError);
            // The exception among these calls: header gives no bytes instead of throwing, so an
            // empty header is no proof that the file is gone or empty.
            EXPECT_TRUE(host.header(id, 4).empty());
        }
        // A walk that cannot see every file would make the ones it misses look deleted.
        EXPECT_THROW(host.enumerate([](std::uint64_t, const std::string&, const HostFile&) {}), PosixError);
        // A file outside the failing part keeps its answer, as the failure of one folder must not
        // spread to the whole tree.
        EXPECT_EQ(host.path(top), "top.txt");
        volume.failBelow("", 0);
        // Once the disk works again both names are back, so the errors did not make the host
        // forget the files.
        EXPECT_EQ(host.path(a), "docs/a.txt");
        EXPECT_EQ(host.path(b), "docs/inner/b.txt");
    }

    // Real absences stay what they were: removed, replaced by a link, by a directory.
    volume.failBelow("tree/docs", EIO);
    fs::remove(host.tree() / "top.txt");
    // The failing "docs" folder does not stand in the way: top.txt lies outside it and is reported
    // as gone, not as an error.
    EXPECT_FALSE(host.stat(top));
    volume.failBelow("", 0);
    // Another file put in its place.
    writeText(host.tree() / "other.txt", "other");
    // The path still exists afterwards but holds another inode, so the old number has lost its
    // last name and answers as absent.
    fs::rename(host.tree() / "other.txt", host.tree() / "docs" / "a.txt");
    EXPECT_FALSE(host.stat(a));
    fs::remove_all(host.tree() / "docs" / "inner");
    // A directory now has the name the file had. The old number must not answer for it, and the
    // walk below must not list it as a file.
    fs::create_directories(host.tree() / "docs" / "inner" / "b.txt");
    EXPECT_FALSE(host.stat(b));
    std::set<std::string> walked;
    host.enumerate([&](std::uint64_t, const std::string& path, const HostFile&) { walked.insert(path); });
    EXPECT_EQ(walked, std::set<std::string>{"docs/a.txt"});
}
