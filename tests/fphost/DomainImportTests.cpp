/*
 * Checks what DomainManager::import does with a directory: its entries are moved into the domain's
 * store, show up in the view, and are then delivered to the extension, which is told when the
 * import has finished. The first two tests use the ViewTest fixture and follow a large import and
 * one that breaks off half way, where the domain has to stay because it holds the moved entries.
 * The last test covers trees that are refused up front, after which neither the source nor the
 * list of domains may have changed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fphost/ViewWorld.hpp"
#include "support/TmpfsMount.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

// Counts at every depth. The iterator does not follow links to directories, so a symbolic link
// counts as one entry.
std::size_t entriesIn(const fs::path& folder) {
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++count;
    return count;
}

TEST_F(ViewTest, AThousandFileImportMovesInIsDeliveredAndEndsWithImportDidFinish) {
    const auto incoming = world.root() / "incoming";
    // File i goes into folder d(i % 10) with size 64 + i: f37 lands in d7 with 101 bytes. That
    // makes ten folders of a hundred files.
    for (int i = 0; i < 1000; ++i)
        writeText(incoming / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), randomText(64 + i, i));
    fs::create_symlink("d0/f0", incoming / "link");
    writeText(incoming / "one", "shared content");
    fs::create_hard_link(incoming / "one", incoming / "d1" / "two");
    ::chmod((incoming / "d2/f2").c_str(), 0640);
    ASSERT_EQ(::lsetxattr((incoming / "d3/f3").c_str(), "user.colour", "red", 3, 0), 0);
    // Access time first, then modification time. Only the seconds of the latter are compared
    // later.
    const timespec old[2] = {{1000000000, 0}, {1200000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (incoming / "d4/f4").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    // Noted now, because the path no longer exists once the import has moved it.
    const auto moved = statOf(incoming / "d5/f5").st_ino;
    const auto expected = world.root() / "expected";
    // The import empties its source, so the comparison needs a copy taken beforehand; cp -a keeps
    // modes, times, links and extended attributes.
    ASSERT_EQ(run("cp -a " + quoted(incoming) + " " + quoted(expected)).exitCode, 0);

    fs::create_directories(source());
    DomainManager::import(domain, incoming);
    // Everything moved in: the directory is left empty.
    EXPECT_TRUE(fs::is_directory(incoming));
    EXPECT_EQ(entriesIn(incoming), 0u);
    const auto view = present(domain);
    EXPECT_TRUE(sameTree(expected, view)) << run("diff -r --no-dereference " + quoted(expected) + " " + quoted(view)).output;
    // Moved, not copied: a file of one name keeps its inode in the store.
    const auto stored = world.domains() / "d1" / "files" / std::to_string(statOf(view / "d5/f5").st_ino);
    EXPECT_EQ(statOf(stored).st_ino, moved);
    EXPECT_EQ(statOf(view / "d2/f2").st_mode & 07777, 0640u);
    EXPECT_EQ(attribute(view / "d3/f3", "user.colour"), "red");
    EXPECT_EQ(statOf(view / "d4/f4").st_mtim.tv_sec, 1200000000);
    // The two names of one file are two items now.
    writeText(view / "one", "changed");
    EXPECT_EQ(readText(view / "d1/two"), "shared content");

    ASSERT_TRUE(eventually([&] { return world.eventCount("import finished") == 1; }, 60s));
    fs::remove(expected / "one"); // cp -a kept the two names together
    writeText(expected / "one", "changed");
    EXPECT_TRUE(eventually([&] { return sameTree(expected, source()); }))
        << run("diff -r --no-dereference " + quoted(expected) + " " + quoted(source())).output;
    // importDidFinish after every creation.
    const auto events = FolderExtensionFactory::events(world.folders());
    const auto finished = std::find(events.begin(), events.end(), "import finished");
    // 1000 files, the 10 folders d0 to d9, and link, one and d1/two make 1013. Counting stops at
    // "import finished", so a creation delivered after it would leave the count short.
    EXPECT_EQ(std::count_if(events.begin(), finished, [](const std::string& e) { return e.rfind("create ", 0) == 0; }),
              1000 + 10 + 3);
}

// The host fails half way, on a folder whose entries cannot be moved: what it moved in before
// is in the domain's store alone, so the domain stays, and shows it, also to the next host.
TEST_F(ViewTest, AnImportThatFailsAfterMovingEntriesKeepsTheDomainWithThem) {
    const auto incoming = world.root() / "incoming";
    for (int i = 0; i < 20; ++i) writeText(incoming / "a" / ("f" + std::to_string(i)), randomText(100 + i, i));
    writeText(incoming / "z" / "stuck", "stays");
    // Entries cannot be renamed out of an immutable directory, not even by root, which makes
    // moving "stuck" fail.
    ASSERT_EQ(run("chattr +i " + quoted(incoming / "z")).exitCode, 0);
    // Clears the flag on every way out of the test, including a failed ASSERT, which returns
    // early. A folder left immutable could not be deleted with the rest of the world.
    struct Mutable {
        fs::path folder;
        ~Mutable() { run("chattr -i " + quoted(folder)); }
    } unlock{incoming / "z"};
    fs::create_directories(source());
    EXPECT_THROW(DomainManager::import(domain, incoming), fp::Error);
    ASSERT_EQ(DomainManager::getDomains(), std::vector<Domain>{domain});
    EXPECT_EQ(readText(incoming / "z" / "stuck"), "stays");
    // Builds the same text again from the same arguments, so each of the twenty files is compared
    // in full.
    const auto readsBack = [&](const fs::path& view) {
        for (int i = 0; i < 20; ++i)
            if (readText(view / "a" / ("f" + std::to_string(i))) != randomText(100 + i, i)) return false;
        return true;
    };
    EXPECT_TRUE(readsBack(present(domain)));
    const auto pid = world.hostPid("d1");
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return processEnded(*pid); }));
    // Presenting again after the first host has ended shows that the files come from the store on
    // disk and not from that process's memory.
    EXPECT_TRUE(readsBack(present(domain)));
}

TEST(DomainImportTests, AnImportThatCannotComeInWholeMovesAndRegistersNothing) {
    ASSERT_TRUE(TmpfsMount::possible());
    HostWorld world;
    const auto fifoTree = world.root() / "with-fifo";
    writeText(fifoTree / "a.txt", "a");
    fs::create_directories(fifoTree / "sub");
    ASSERT_EQ(::mkfifo((fifoTree / "sub" / "pipe").c_str(), 0600), 0);
    TmpfsMount other(world.root() / "other-disk");
    const auto otherTree = other.path() / "tree";
    writeText(otherTree / "b.txt", "b");
    // A folder of the store's disk that holds a mount of another.
    const auto mixedTree = world.root() / "mixed";
    writeText(mixedTree / "c.txt", "c");
    TmpfsMount inner(mixedTree / "mounted");
    writeText(inner.path() / "d.txt", "d");

    // The directory to import, the path the error has to name, and the expected errno value.
    struct Case {
        fs::path directory;
        fs::path named;
        int error;
    };
    // A pipe is an entry the import does not take, hence EINVAL. A rename cannot cross file
    // systems, hence EXDEV, whether the whole tree lies on another disk or just a mount inside it;
    // in the mixed case the error names the mount and not the tree.
    const Case cases[] = {
        {fifoTree, fifoTree / "sub" / "pipe", EINVAL},
        {otherTree, otherTree, EXDEV},
        {mixedTree, mixedTree / "mounted", EXDEV},
    };
    for (const auto& c : cases) {
        try {
            DomainManager::import(Domain("d1", "Docs"), c.directory);
            ADD_FAILURE() << c.directory << " was imported";
        } catch (const fp::Error& e) {
            EXPECT_TRUE(e.is(fp::ErrorDomain::posix, c.error)) << e.what();
            EXPECT_NE(e.description().find(c.named.string()), std::string::npos) << e.description();
        }
        // Checked after each case, since all three use the identifier d1 and a leftover would
        // reach into the next one.
        EXPECT_TRUE(DomainManager::getDomains().empty());
        EXPECT_FALSE(fs::exists(world.domains() / "d1"));
    }
    // The ordinary files next to the refused entries are still in place, so the trees were
    // examined before anything was moved.
    EXPECT_EQ(readText(fifoTree / "a.txt"), "a");
    EXPECT_EQ(readText(otherTree / "b.txt"), "b");
    EXPECT_EQ(readText(mixedTree / "c.txt"), "c");
    EXPECT_EQ(readText(inner.path() / "d.txt"), "d");
}

} // namespace
