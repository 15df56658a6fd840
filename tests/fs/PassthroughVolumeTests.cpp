// The volume of a folder that is not kept: a plain passthrough of its tree, used with the
// ordinary tools.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include "fs/VolumeTesting.hpp"
#include "support/FaultyFileSystem.hpp"

namespace vornhale::testing {
namespace {

// Checks a mounted volume from both sides: a test acts through the mount point `mnt` and looks at
// the result in `tree`, or prepares `tree` and looks at it through the mount. SetUp makes the
// empty tree, the test fills it, and then mountNow starts the volume. Two tests put their own
// volume in the same member instead: one whose flushes are counted, and one whose folder lies on a
// file system that can be told to fail syncs. The work is largely done by shell tools or Python in
// child processes, whose printed output and exit code are compared with the tree or with fixed
// text.
class PassthroughVolumeTest : public ::testing::Test {
protected:
    // The fixed mask makes the modes of items the tests create predictable: a file asked for with
    // 0666 comes out as 0644. The mode test also counts on finding 022 still in force at its end.
    void SetUp() override {
        VORNHALE_REQUIRE_FUSE();
        ::umask(022);
        fs::create_directories(dir / "tree");
    }
    // Kept apart from SetUp so that a test can first put files, links and attributes into the
    // tree. What the volume then shows was there before it started, not something it saw being
    // made.
    void mountNow() { volume = std::make_unique<MountedVolume>(dir.path()); }
    // With no argument the appended path is empty, which leaves a trailing slash: the result is
    // `tree/`, the top folder itself.
    fs::path tree(const fs::path& relative = {}) const { return dir / "tree" / relative; }
    fs::path mounted(const fs::path& relative = {}) const { return dir / "mnt" / relative; }
    // Paths go into shell command lines through this. Paths put into Python source are set between
    // plain single quotes by the tests instead.
    std::string q(const fs::path& path) const { return shellQuote(path.string()); }

    // Declared before `volume` and so destroyed after it: the volume goes while the folder it was
    // mounted in still exists.
    TempDir dir{"vornhale-volume"};
    std::unique_ptr<MountedVolume> volume;
};

TEST_F(PassthroughVolumeTest, OrdinaryToolsChangeTheTree) {
    mountNow();
    writeText(dir / "source.txt", "hello volume\n");
    // The steps are joined with &&, so the first tool that fails stops the chain and its exit code
    // fails the test. Order matters: `b.txt` is a hard link to the moved file, and the later
    // append goes through that second name.
    const auto result =
        run("cp " + q(dir / "source.txt") + " " + q(mounted("a.txt")) + " && mkdir " + q(mounted("d")) + " && mv " +
            q(mounted("a.txt")) + " " + q(mounted("d/a.txt")) + " && ln " + q(mounted("d/a.txt")) + " " +
            q(mounted("b.txt")) + " && ln -s d/a.txt " + q(mounted("s")) + " && touch " + q(mounted("empty")) +
            " && rm " + q(mounted("empty")) + " && echo more >> " + q(mounted("b.txt")) + " && mkdir " +
            q(mounted("gone")) + " && rmdir " + q(mounted("gone")));
    ASSERT_EQ(result.exitCode, 0) << result.output;

    // The first line came in by `cp` and the second by the append to `b.txt`. Seeing both under
    // `d/a.txt` shows that the two names are one file.
    EXPECT_EQ(readText(tree("d/a.txt")), "hello volume\nmore\n");
    EXPECT_EQ(inodeOf(tree("d/a.txt")), inodeOf(tree("b.txt")));
    EXPECT_EQ(fs::read_symlink(tree("s")), "d/a.txt");
    EXPECT_FALSE(fs::exists(tree("a.txt")));
    EXPECT_FALSE(fs::exists(tree("empty")));
    EXPECT_FALSE(fs::exists(tree("gone")));
    // The link's target is relative, so reading it here resolves `d/a.txt` inside the mount rather
    // than in the tree.
    EXPECT_EQ(readText(mounted("s")), "hello volume\nmore\n");

    // Running `find` from inside each folder makes it print relative names, so the two outputs can
    // be compared as text.
    const auto throughVolume = run("cd " + q(mounted()) + " && find . | sort");
    const auto inTree = run("cd " + q(tree()) + " && find . | sort");
    EXPECT_EQ(throughVolume.output, inTree.output);
    EXPECT_EQ(throughVolume.output, ".\n./b.txt\n./d\n./d/a.txt\n./s\n");
}

// A volume that counts the flushes the kernel sends it.
class FlushCountingVolume : public PassthroughVolume {
public:
    using PassthroughVolume::PassthroughVolume;
    // Counts first and then hands the request on, so the answer the kernel gets is the ordinary
    // volume's. The request is moved into the base call and must not be touched after it.
    void flush(FuseRequest request, std::uint64_t item) override {
        ++flushes;
        PassthroughVolume::flush(std::move(request), item);
    }
    // Atomic because it is raised while a request is being served and read from the test's own
    // thread.
    std::atomic<int> flushes{0};
};

// Nothing waits for a close in the volume: told so at the first, the kernel asks nothing of
// it at the others, which saves every program a round trip for each file it closes. What is
// written still reaches the tree, and the sync that asks for it reports its failures.
TEST_F(PassthroughVolumeTest, ClosingAFileCostsNoRoundTripAfterTheFirst) {
    // The test keeps its own shared pointer so that it can still read the counter after the volume
    // has been handed to the mount.
    auto counting = std::make_shared<FlushCountingVolume>(tree(), "test", nullptr);
    volume = std::make_unique<MountedVolume>(dir.path(), counting);
    constexpr int files = 20;
    for (int i = 0; i < files; ++i) writeText(mounted("f" + std::to_string(i)), std::to_string(i));
    for (int i = 0; i < files; ++i) EXPECT_EQ(readText(mounted("f" + std::to_string(i))), std::to_string(i));
    // Twenty files are written and then read back, which makes forty opens and closes. One flush
    // for all of them is the most allowed; none would pass too.
    EXPECT_LE(counting->flushes.load(), 1);
    // The error path that remains is fsync: Python raises if it fails, which gives a non-zero exit
    // code. The new text has the five bytes of `seven` over the one byte `7`, so no old content
    // can be left behind it.
    const auto synced = python("import os\n"
                               "fd = os.open('" + mounted("f7").string() + "', os.O_WRONLY)\n"
                               "os.write(fd, b'seven')\n"
                               "os.fsync(fd)\n"
                               "os.close(fd)\n");
    ASSERT_EQ(synced.exitCode, 0) << synced.output;
    EXPECT_EQ(readText(tree("f7")), "seven");
}

TEST_F(PassthroughVolumeTest, AttributesAreTheTreesOwn) {
    writeText(tree("dir/file"), std::string(10000, 'x'));
    fs::create_symlink("file", tree("dir/link"));
    // A second name raises the link count to 2, so st_nlink is compared on something other than
    // the usual 1.
    fs::create_hard_link(tree("dir/file"), tree("second"));
    ASSERT_EQ(::chmod(tree("dir/file").c_str(), 0640), 0);
    mountNow();
    for (const char* name : {"dir", "dir/file", "dir/link", "second"}) {
        struct stat seen {
        }, real{};
        // lstat rather than stat, so that for `dir/link` the link's own mode, size and inode
        // number are compared and not those of its target.
        ASSERT_EQ(::lstat(mounted(name).c_str(), &seen), 0) << name;
        ASSERT_EQ(::lstat(tree(name).c_str(), &real), 0) << name;
        EXPECT_EQ(seen.st_mode, real.st_mode) << name;
        EXPECT_EQ(seen.st_ino, real.st_ino) << name;
        EXPECT_EQ(seen.st_nlink, real.st_nlink) << name;
        EXPECT_EQ(seen.st_uid, real.st_uid) << name;
        EXPECT_EQ(seen.st_gid, real.st_gid) << name;
        EXPECT_EQ(seen.st_size, real.st_size) << name;
        EXPECT_EQ(seen.st_blocks, real.st_blocks) << name;
        EXPECT_EQ(seen.st_mtim.tv_sec, real.st_mtim.tv_sec) << name;
        EXPECT_EQ(seen.st_mtim.tv_nsec, real.st_mtim.tv_nsec) << name;
    }
    // `du` counts a file with several names once, which it recognises by inode number, and adds up
    // blocks rather than sizes. Equal totals therefore need both to be right for `dir/file` and
    // `second`.
    EXPECT_EQ(run("du -sk " + q(mounted()) + " | cut -f1").output, run("du -sk " + q(tree()) + " | cut -f1").output);
    // `tail` drops the total line. The columns left out, 3 and 4, are owner and group, which the
    // loop above has compared as numbers. Columns 8 and 9 hold the arrow and target of the link.
    const auto listing =
        run("ls -l --time-style=+%s " + q(mounted("dir")) + " | tail -n +2 | awk '{print $1, $2, $5, $6, $7, $8, $9}'");
    const auto real =
        run("ls -l --time-style=+%s " + q(tree("dir")) + " | tail -n +2 | awk '{print $1, $2, $5, $6, $7, $8, $9}'");
    EXPECT_EQ(listing.output, real.output);
}

TEST_F(PassthroughVolumeTest, ListingsShowDotEntriesAndLeaveSystemFoldersOutAtTheTop) {
    writeText(tree("file"), "x");
    fs::create_directories(tree(".Trashes"));
    fs::create_directories(tree(".fseventsd"));
    fs::create_directories(tree("sub/.Trashes"));
    mountNow();
    // Only the top folder hides these names: `sub/.Trashes` appears in the next check. Leaving
    // them out of a listing does not make them unreachable, as the lookups further down show.
    EXPECT_EQ(run("ls -1a " + q(mounted())).output, ".\n..\nfile\nsub\n");
    EXPECT_EQ(run("ls -1a " + q(mounted("sub"))).output, ".\n..\n.Trashes\n");
    // A lookup finds them wherever they are.
    EXPECT_TRUE(fs::is_directory(mounted(".Trashes")));
    EXPECT_TRUE(fs::is_directory(mounted(".fseventsd")));
    // Listing with attributes (ls -l reads them with the entries) leaves them out as well.
    EXPECT_EQ(run("ls -la " + q(mounted()) + " | awk '{print $NF}' | tail -n +2").output, ".\n..\nfile\nsub\n");
}

TEST_F(PassthroughVolumeTest, ListingsOfLargeFoldersAreComplete) {
    // Each name is at least 25 characters long, so the names alone take over 75,000 bytes and one
    // listing needs several reads of the folder. An entry lost or repeated where two reads meet
    // would change the counts.
    for (int i = 0; i < 3000; ++i) writeText(tree("many/file-" + std::to_string(i) + "-with-a-longer-name"), "");
    mountNow();
    EXPECT_EQ(run("ls " + q(mounted("many")) + " | wc -l").output, "3000\n");
    // Asks for attributes with the names, unlike the plain `ls` before it. Matching on `file-`
    // keeps the total line out of the count.
    EXPECT_EQ(run("ls -l " + q(mounted("many")) + " | grep -c file-").output, "3000\n");
    EXPECT_EQ(run("find " + q(mounted("many")) + " -type f | wc -l").output, "3000\n");
}

TEST_F(PassthroughVolumeTest, WalksOfNamesLeaveTheEntriesTheyDoNotLookAtUnheldAndListingsStayWhole) {
    constexpr int files = 1500;
    for (const char* folder : {"a", "b", "c"})
        for (int i = 0; i < files; ++i) writeText(tree(std::string(folder) + "/entry-" + std::to_string(i)), "");
    mountNow();
    // The number of nodes the volume holds at this moment, made signed so that a difference may
    // also come out negative when the kernel has let some go.
    const auto held = [&] { return static_cast<long>(volume->volume().nodes().count()); };
    // The first walk reads its folder's first entries with their attributes; the rest of it
    // comes without, its reader having looked at none.
    ASSERT_EQ(run("find " + q(mounted("a")) + " | wc -l").output, std::to_string(files + 1) + "\n");
    // The next walk holds its folder and hardly anything of it.
    const long before = held();
    // The extra line is the folder itself: 1,500 entries give 1,501 lines. `before` is taken after
    // the first walk, so what that walk left held does not count against this one.
    ASSERT_EQ(run("find " + q(mounted("b")) + " | wc -l").output, std::to_string(files + 1) + "\n");
    // Holding every entry would add about 1,500. The small allowance covers the folder and a few
    // entries around it.
    EXPECT_LT(held() - before, 10);

    // A reader that looks at what it lists sees every entry as the tree has it, with its attributes.
    const std::string columns = " | tail -n +2 | awk '{print $1, $2, $5, $6, $7}'";
    // Folder `c` has not been walked yet, so this is its first listing and each entry's attributes
    // are wanted straight away.
    const auto listed = run("ls -l --time-style=+%s " + q(mounted("c")) + columns);
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_EQ(listed.output, run("ls -l --time-style=+%s " + q(tree("c")) + columns).output);
    // So does one that looks at them once it has read them all.
    EXPECT_EQ(run("find " + q(mounted("b")) + " -type f -size -1k | wc -l").output, std::to_string(files) + "\n");
    // Regular files are the lines that begin with a dash, so folder headings and totals drop out:
    // 3 folders of 1,500 files give 4,500.
    EXPECT_EQ(run("ls -lR " + q(mounted()) + " | grep -c '^-'").output, std::to_string(3 * files) + "\n");
}

TEST_F(PassthroughVolumeTest, FoldersListedAndClosedAtOnceByManyReaders) {
    for (int folder = 0; folder < 300; ++folder)
        for (int file = 0; file < 20; ++file)
            writeText(tree("f" + std::to_string(folder) + "/" + std::to_string(file)), "");
    mountNow();
    // Six background readers each run `find` and then `ls -lR` over the same folders. A bare
    // `wait` returns 0 whatever the jobs returned, so the readers are judged by the counts they
    // print.
    const auto result = run("for i in 1 2 3 4 5 6; do (find " + q(mounted()) + " | wc -l; ls -lR " + q(mounted()) +
                            " | grep -c '^-') & done; wait");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Every reader saw every entry: 6,301 names from find, 6,000 files from ls -lR.
    for (const char* count : {"6301\n", "6000\n"}) {
        // 300 folders, their 6,000 files and the top folder make 6,301 names. Each count must turn
        // up six times, once per reader; the order in which the readers finish does not matter.
        std::size_t seen = 0;
        for (auto at = result.output.find(count); at != std::string::npos; at = result.output.find(count, at + 1))
            ++seen;
        EXPECT_EQ(seen, 6u) << count << result.output;
    }
}

TEST_F(PassthroughVolumeTest, CreatedItemsGetExactlyTheModeAskedForWhateverTheProcessMask) {
    ASSERT_EQ(::mkdir(tree("shared").c_str(), 0775), 0);
    // mkdir's mode passes through the mask, which would turn 0775 into 0755. chmod does not, so it
    // gives the folder its group write bit and its set-group-id bit for certain.
    ASSERT_EQ(::chmod(tree("shared").c_str(), 02775), 0);
    mountNow();
    // Clearing the mask in the child alone means that the modes it asks for arrive whole. The
    // test's process still has 022, so a volume that let that mask apply would create `open.txt`
    // as 0644 instead of 0666.
    const auto result = python("import os\n"
                               "os.umask(0)\n"
                               "os.close(os.open('" +
                               mounted("open.txt").string() +
                               "', os.O_CREAT | os.O_WRONLY, 0o666))\n"
                               "os.mkdir('" +
                               mounted("wide").string() +
                               "', 0o777)\n"
                               "os.mkdir('" +
                               mounted("shared/sub").string() +
                               "', 0o750)\n"
                               "os.close(os.open('" +
                               mounted("private").string() + "', os.O_CREAT | os.O_WRONLY, 0o600))\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    auto modeOf = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(modeOf(tree("open.txt")), 0666u);
    EXPECT_EQ(modeOf(tree("wide")), 0777u);
    EXPECT_EQ(modeOf(tree("private")), 0600u);
    // A set-group-id folder passes its bit on, as it does on the tree itself.
    EXPECT_EQ(modeOf(tree("shared/sub")), 02750u);
    // The process's own mask is left as it was, for the engine's files.
    const mode_t mask = ::umask(022);
    EXPECT_EQ(mask, 022u);
}

TEST_F(PassthroughVolumeTest, ModesOwnersAndTimesAreSetOnTheTree) {
    writeText(tree("f"), "content");
    fs::create_symlink("f", tree("link"));
    mountNow();
    // The order counts: `truncate` changes the modification time, so it has to run before `touch`
    // sets one. The -h options act on the link itself, which is why the file keeps its own owner
    // and time. Giving files to other users needs privilege.
    const auto result =
        run("truncate -s 3 " + q(mounted("f")) + " && chmod 600 " + q(mounted("f")) + " && chown 1234:5678 " +
            q(mounted("f")) + " && touch -m -d @1000000000 " + q(mounted("f")) + " && touch -h -d @2000000000 " +
            q(mounted("link")) + " && chown -h 4321:8765 " + q(mounted("link")));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    struct stat file {
    }, link{};
    ASSERT_EQ(::lstat(tree("f").c_str(), &file), 0);
    ASSERT_EQ(::lstat(tree("link").c_str(), &link), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_uid, 1234u);
    EXPECT_EQ(file.st_gid, 5678u);
    EXPECT_EQ(file.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(file.st_size, 3);
    // Cutting `content` to 3 bytes leaves its beginning, `con`.
    EXPECT_EQ(readText(tree("f")), "con");
    EXPECT_EQ(link.st_mtim.tv_sec, 2000000000);
    EXPECT_EQ(link.st_uid, 4321u);
    EXPECT_EQ(link.st_gid, 8765u);
}

TEST_F(PassthroughVolumeTest, ExtendedAttributesPassThroughInTheUserNamespace) {
    writeText(tree("f"), "x");
    fs::create_symlink("f", tree("link"));
    mountNow();
    const auto f = mounted("f").string();
    // Each `code(...)` line prints the name of the error the call ended with, or `ok`, so one run
    // shows a whole series of expected failures without stopping at the first.
    const auto result = pythonWithCodes("f = '" + f +
                                        "'\n"
                                        "print(sorted(os.listxattr(f)))\n"
                                        "os.setxattr(f, 'user.color', b'blue')\n"
                                        "os.setxattr(f, 'user.empty', b'')\n"
                                        "print(os.getxattr(f, 'user.color'), os.getxattr(f, 'user.empty'))\n"
                                        "print(sorted(os.listxattr(f)))\n"
                                        "print(code(lambda: os.setxattr(f, 'user.color', b'red', os.XATTR_CREATE)))\n"
                                        "print(code(lambda: os.setxattr(f, 'user.absent', b'x', os.XATTR_REPLACE)))\n"
                                        "print(code(lambda: os.removexattr(f, 'user.absent')))\n"
                                        "print(code(lambda: os.getxattr(f, 'user.absent')))\n"
                                        "print(code(lambda: os.setxattr(f, 'trusted.secret', b'x')))\n"
                                        "print(code(lambda: os.getxattr(f, 'security.capability')))\n"
                                        "print(code(lambda: os.getxattr(f, 'security.selinux')))\n"
                                        "print(code(lambda: os.getxattr(f, 'system.posix_acl_access')))\n"
                                        "print(code(lambda: os.setxattr('" +
                                        mounted("link").string() +
                                        "', 'user.x', b'x', follow_symlinks=False)))\n"
                                        "os.removexattr(f, 'user.empty')\n"
                                        "print(sorted(os.listxattr(f)))\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The lines follow the calls in order. Creating over an existing name gives EEXIST; replacing,
    // removing or reading an absent one gives ENODATA. The four calls outside the user namespace
    // give ENOTSUP, and a user attribute on a symbolic link gives EPERM, as Linux has it.
    // `user.empty` is listed with an empty value, which is not the same as being absent.
    EXPECT_EQ(result.output, "[]\n"
                             "b'blue' b''\n"
                             "['user.color', 'user.empty']\n"
                             "EEXIST\n"
                             "ENODATA\n"
                             "ENODATA\n"
                             "ENODATA\n"
                             "ENOTSUP\n"
                             "ENOTSUP\n"
                             "ENOTSUP\n"
                             "ENOTSUP\n"
                             "EPERM\n"
                             "['user.color']\n");
    char value[16] = {};
    // The 4 is the length of `blue`. getxattr adds no terminator; the zeroed buffer supplies the
    // one that the string comparison needs.
    ASSERT_EQ(::getxattr(tree("f").c_str(), "user.color", value, sizeof value), 4);
    EXPECT_STREQ(value, "blue");
    // With a size of 0 getxattr only reports the length, so a negative result means the attribute
    // is not there.
    EXPECT_LT(::getxattr(tree("f").c_str(), "trusted.secret", nullptr, 0), 0);
}

TEST_F(PassthroughVolumeTest, TheQuarantineAttributeIsShadowedOnTheTree) {
    writeText(tree("given"), "x");
    writeText(tree("both"), "x");
    // Both names are set on this file, with different values, so that the read through the volume
    // shows which of them wins: `shadow`, not `own`.
    ASSERT_EQ(::setxattr(tree("both").c_str(), "user.com.apple.quarantine", "own", 3, 0), 0);
    ASSERT_EQ(::setxattr(tree("both").c_str(), "user.app.vornhale.shadow.com.apple.quarantine", "shadow", 6, 0), 0);
    mountNow();
    const auto result = python("import os\n"
                               "g, b = '" +
                               mounted("given").string() + "', '" + mounted("both").string() +
                               "'\n"
                               "os.setxattr(g, 'user.com.apple.quarantine', b'0083;x')\n"
                               "print(os.getxattr(g, 'user.com.apple.quarantine'), os.listxattr(g))\n"
                               "print(os.getxattr(b, 'user.com.apple.quarantine'), os.listxattr(b))\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // In both cases the listing has the plain name exactly once. The shadow's real name does not
    // show, and a file that has both names on the tree does not list the attribute twice.
    EXPECT_EQ(result.output, "b'0083;x' ['user.com.apple.quarantine']\n"
                             "b'shadow' ['user.com.apple.quarantine']\n");
    // The write through the volume must not have created the plain name on the tree; its six bytes
    // are found under the shadow name below.
    EXPECT_LT(::getxattr(tree("given").c_str(), "user.com.apple.quarantine", nullptr, 0), 0);
    char value[16] = {};
    EXPECT_EQ(::getxattr(tree("given").c_str(), "user.app.vornhale.shadow.com.apple.quarantine", value, sizeof value),
              6);
    EXPECT_STREQ(value, "0083;x");
}

TEST_F(PassthroughVolumeTest, TheStubMarkAndProvenanceAreHidden) {
    writeText(tree("marked"), "x");
    writeText(tree("other"), "x");
    ASSERT_EQ(::setxattr(tree("marked").c_str(), "user.app.vornhale.stub", "1", 1, 0), 0);
    ASSERT_EQ(::setxattr(tree("marked").c_str(), "user.com.apple.provenance", "p", 1, 0), 0);
    mountNow();
    const auto result = pythonWithCodes("m, o = '" + mounted("marked").string() + "', '" + mounted("other").string() +
                                        "'\n"
                                        "print(os.listxattr(m))\n"
                                        "print(code(lambda: os.getxattr(m, 'user.app.vornhale.stub')))\n"
                                        "print(code(lambda: os.getxattr(m, 'user.com.apple.provenance')))\n"
                                        "print(code(lambda: os.setxattr(o, 'user.app.vornhale.stub', b'1')))\n"
                                        "print(code(lambda: os.removexattr(m, 'user.app.vornhale.stub')))\n"
                                        "print(os.listxattr(o))\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Reading a hidden attribute looks like reading one that does not exist, while setting or
    // removing the mark is answered with success and dropped. A tool that copies attributes
    // therefore does not fail on it.
    EXPECT_EQ(result.output, "[]\nENODATA\nENODATA\nok\nok\n[]\n");
    // Neither the set nor the removal reached the tree.
    EXPECT_LT(::getxattr(tree("other").c_str(), "user.app.vornhale.stub", nullptr, 0), 0);
    // The length of the value `1`: the mark is still on the file although its removal was answered
    // `ok`.
    EXPECT_EQ(::getxattr(tree("marked").c_str(), "user.app.vornhale.stub", nullptr, 0), 1);
}

TEST_F(PassthroughVolumeTest, AFreedFilesStubIsNeitherReadNorOverwritten) {
    writeText(tree("freed"), std::string(4096, '\0'));
    writeText(tree("plain"), "plain content");
    // The mark alone makes the difference: it is set on the tree before mounting, and the file is
    // otherwise an ordinary one of 4,096 zero bytes.
    ASSERT_EQ(::setxattr(tree("freed").c_str(), "user.app.vornhale.stub", "blob", 4, 0), 0);
    mountNow();
    const auto result = pythonWithCodes("f = os.open('" + mounted("freed").string() +
                                        "', os.O_RDWR)\n"
                                        "print(code(lambda: os.pread(f, 10, 0)))\n"
                                        "print(code(lambda: os.pwrite(f, b'new', 0)))\n"
                                        "p = os.open('" +
                                        mounted("plain").string() +
                                        "', os.O_RDONLY)\n"
                                        "print(code(lambda: os.pread(p, 5, 0)))\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Opening the marked file works, but reading and writing both give EIO, so a program never
    // takes the zeros for content. The unmarked file reads normally, which shows that the refusal
    // is tied to the mark.
    EXPECT_EQ(result.output, "EIO\nEIO\nb'plain'\n");
    EXPECT_EQ(readText(tree("freed")), std::string(4096, '\0'));
}

// 20,000,000 bytes is not a multiple of 1 MiB, so the copy ends in a partial block. The last check
// reads 9 blocks of 4,093 bytes after skipping 777, that is 36,837 bytes from offset 3,180,261,
// which is not on a page boundary.
TEST_F(PassthroughVolumeTest, LargeFilesCrossUnchanged) {
    const auto source = dir / "random.bin";
    ASSERT_EQ(run("head -c 20000000 /dev/urandom > " + q(source)).exitCode, 0);
    mountNow();
    ASSERT_EQ(run("cp " + q(source) + " " + q(mounted("copy.bin"))).exitCode, 0);
    // Feeding the file through standard input keeps its name out of the output, so sums of
    // different paths compare equal when the bytes do.
    const auto sum = [&](const fs::path& path) { return run("sha256sum < " + q(path)).output; };
    EXPECT_EQ(sum(tree("copy.bin")), sum(source));
    EXPECT_EQ(run("dd if=" + q(mounted("copy.bin")) + " bs=1M status=none | sha256sum").output, sum(source));
    // Reads at odd places and lengths.
    EXPECT_EQ(run("dd if=" + q(mounted("copy.bin")) + " bs=4093 skip=777 count=9 status=none | sha256sum").output,
              run("dd if=" + q(source) + " bs=4093 skip=777 count=9 status=none | sha256sum").output);
}

TEST_F(PassthroughVolumeTest, RenamesReplaceExchangeOrRefuse) {
    writeText(tree("a"), "A");
    writeText(tree("b"), "B");
    writeText(tree("c"), "C");
    mountNow();
    // Python's own rename takes no flags, so the C library's renameat2 is called directly.
    // use_errno is needed for get_errno to see the error of that call.
    const auto result = python("import ctypes, os, errno\n"
                               "libc = ctypes.CDLL(None, use_errno=True)\n"
                               "AT_FDCWD = -100\n"
                               "def rename2(a, b, flags):\n"
                               "    if libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), flags) != 0:\n"
                               "        return errno.errorcode[ctypes.get_errno()]\n"
                               "    return 'ok'\n"
                               "d = '" +
                               mounted().string() +
                               "/'\n"
                               "print(rename2(d + 'a', d + 'b', 1))\n" // RENAME_NOREPLACE
                               "print(rename2(d + 'a', d + 'b', 2))\n" // RENAME_EXCHANGE
                               "print(rename2(d + 'c', d + 'a', 0))\n"
                               "print(rename2(d + 'b', d + 'new', 4))\n"); // RENAME_WHITEOUT
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "EEXIST\nok\nok\nEINVAL\n");
    // Traced through: the refused first rename leaves a=A and b=B, the exchange makes a=B and b=A,
    // and moving `c` over `a` makes a=C. The last call is refused, so `b` keeps A and no `new`
    // takes it.
    EXPECT_EQ(readText(tree("a")), "C");
    EXPECT_EQ(readText(tree("b")), "A");
    EXPECT_FALSE(fs::exists(tree("c")));
}

TEST_F(PassthroughVolumeTest, OpenFilesStayReadableAfterTheirNameIsGone) {
    writeText(tree("removed"), "removed content");
    writeText(tree("replaced"), "replaced content");
    writeText(tree("newer"), "newer content");
    mountNow();
    const auto result = python("import os\n"
                               "d = '" +
                               mounted().string() +
                               "/'\n"
                               "r = os.open(d + 'removed', os.O_RDONLY)\n"
                               "p = os.open(d + 'replaced', os.O_RDONLY)\n"
                               "os.unlink(d + 'removed')\n"
                               "os.rename(d + 'newer', d + 'replaced')\n"
                               "print(os.pread(r, 100, 0), os.fstat(r).st_nlink)\n"
                               "print(os.pread(p, 100, 0), os.fstat(p).st_nlink)\n"
                               "print(open(d + 'replaced').read())\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // A link count of 0 on both descriptors shows that they still refer to the old files, one
    // unlinked and one renamed over, while opening `replaced` by name already gives the newer one.
    EXPECT_EQ(result.output, "b'removed content' 0\nb'replaced content' 0\nnewer content\n");
}

TEST_F(PassthroughVolumeTest, SymbolicLinksKeepLongTargets) {
    // The target is 2,201 bytes long and its first part is longer than a file name may be. That
    // does no harm, because a link's target is stored as text and nothing here follows it.
    const std::string target = std::string(2000, 'x') + "/" + std::string(200, 'y');
    mountNow();
    fs::create_symlink(target, mounted("long"));
    EXPECT_EQ(fs::read_symlink(mounted("long")).string(), target);
    EXPECT_EQ(fs::read_symlink(tree("long")).string(), target);
}

TEST_F(PassthroughVolumeTest, StatisticsAreTheTreeFileSystems) {
    mountNow();
    struct statvfs seen {
    }, real{};
    ASSERT_EQ(::statvfs(mounted().c_str(), &seen), 0);
    ASSERT_EQ(::statvfs(tree().c_str(), &real), 0);
    EXPECT_EQ(seen.f_frsize, real.f_frsize);
    // Compared as bytes, blocks times block size. Total blocks are used because free space could
    // change between the two calls.
    EXPECT_EQ(seen.f_blocks * seen.f_frsize, real.f_blocks * real.f_frsize);
    EXPECT_EQ(seen.f_files, real.f_files);
    EXPECT_EQ(seen.f_namemax, 255u);
    EXPECT_EQ(run("stat -f -c %b " + q(mounted())).output, run("stat -f -c %b " + q(tree())).output);
}

// The tree lies on a file system that fails syncs on cue.
class FailingSyncTest : public PassthroughVolumeTest {
protected:
    // A return inside the base SetUp leaves only that function, so its outcome is checked here
    // before going on. The volume's folder is then `faulty`, not the temporary folder itself: a
    // write goes through `faulty/mnt` to the volume, from there to the faulty file system, and
    // ends up in `backing/tree`.
    void SetUp() override {
        PassthroughVolumeTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        faulty = std::make_unique<FaultyFileSystem>(dir / "backing", dir / "faulty");
        volume = std::make_unique<MountedVolume>(dir / "faulty");
    }
    // The volume is reset by hand because it is a member of the base class: left to the
    // destructors, `faulty` would go first, from under a volume that still uses it.
    void TearDown() override {
        volume.reset();
        // The releases of the volume's descriptors reach the faulty file system on their
        // own; one more request behind them lets them be answered before it goes.
        struct statvfs st {};
        // Only the round trip matters, so the result is ignored. `faulty` is null when SetUp
        // stopped early.
        if (faulty) ::statvfs((dir / "faulty").c_str(), &st);
        faulty.reset();
    }
    std::unique_ptr<FaultyFileSystem> faulty;
};

TEST_F(FailingSyncTest, FsyncAnswersTheRealErrorAndWriteOutsKeepTrying) {
    const auto file = dir / "faulty/mnt/data";
    const auto result = python("import os, errno\n"
                               "f = os.open('" +
                               file.string() +
                               "', os.O_CREAT | os.O_WRONLY, 0o644)\n"
                               "os.write(f, b'data')\n"
                               "print('written')\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    faulty->failFileSyncs(EIO);
    // The batched write-out keeps a file it could not sync, and tries again next time.
    EXPECT_EQ(volume->volume().writeOutWritten(), 1u);
    EXPECT_EQ(volume->volume().writeOutWritten(), 1u);
    // Each call is a new process with a new descriptor, so an error reported here belongs to the
    // file and not to the descriptor that wrote the data.
    const auto fsyncCode = [&] {
        return python("import os, errno\n"
                      "f = os.open('" +
                      file.string() +
                      "', os.O_WRONLY)\n"
                      "try:\n"
                      "    os.fsync(f)\n"
                      "    print('ok')\n"
                      "except OSError as e:\n"
                      "    print(errno.errorcode[e.errno])\n")
            .output;
    };
    // Syncs still fail at this point, so this is the error of the fsync's own attempt.
    EXPECT_EQ(fsyncCode(), "EIO\n");
    faulty->failFileSyncs(0);
    // The failed write-out is owed to the next fsync, once.
    EXPECT_EQ(fsyncCode(), "EIO\n");
    EXPECT_EQ(fsyncCode(), "ok\n");
    // Once an fsync has succeeded nothing is left for the batched write-out to do.
    EXPECT_EQ(volume->volume().writeOutWritten(), 0u);
    EXPECT_EQ(readText(dir / "backing/tree/data"), "data");
}

} // namespace
} // namespace vornhale::testing
