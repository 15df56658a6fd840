// The volume's node table and cached descriptors, over a real tree.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "fs/VolumeNodes.hpp"
#include "platform/Error.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {
namespace {

// Drives the node table directly, without a mount: look() takes the place of a kernel lookup and
// forget() gives such lookups back. Descriptors are opened on demand by withDescriptor() and stay
// cached in the node, which is why tests inspect node->fd after a read. Several tests change the
// tree with plain file calls behind the table's back, then check that a node either still reaches
// its own file or fails with ESTALE.
class VolumeNodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tree);
        const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The fixture neither keeps nor closes the root descriptor; from here on the table alone
        // holds it.
        nodes = std::make_unique<VolumeNodes>(fd);
    }
    // Each call counts as one lookup of the node, so a test that forgets a node gives back as many
    // as it made. A null directory means the root.
    std::shared_ptr<Node> look(const std::string& name, const std::shared_ptr<Node>& directory = nullptr) {
        const auto& dir = directory ? directory : nodes->root();
        return nodes->node(nodes->lookupEntry(dir, name), dir, name);
    }
    std::string contentThrough(const std::shared_ptr<Node>& node) {
        return nodes->withDescriptor(node, false, [](int fd) {
            char buffer[64] = {};
            const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
            // A failed read gives an empty string, not an error, and content beyond 64 bytes is
            // cut off; the tests keep their texts short.
            return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        });
    }
    // Returns 0 when the call succeeds. Exceptions other than PosixError pass through and fail the
    // test.
    int errorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const PosixError& e) {
            return e.code();
        }
        return 0;
    }

    TempDir dir{"vornhale-nodes"};
    fs::path tree = dir / "tree";
    std::unique_ptr<VolumeNodes> nodes;
};

TEST_F(VolumeNodesTest, ANodeNeverReopensAnotherFileThatTookItsNameAndInodeNumber) {
    writeText(tree / "a", "first file");
    auto first = look("a");
    const auto ino = first->ino();
    // The first file goes behind the volume's back; a new one takes its name, and on this
    // tree usually its inode number too.
    bool reused = false;
    // Reuse of an inode number cannot be forced, so removing and writing again is tried up to 50
    // times. The checks below must hold in either case, but only a reused number shows that name
    // and number alone do not identify a file.
    for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
        fs::remove(tree / "a");
        writeText(tree / "a", "second file");
        struct stat st {};
        ASSERT_EQ(::stat((tree / "a").c_str(), &st), 0);
        reused = st.st_ino == ino;
    }
    if (!reused) std::cout << "note: the tree's file system did not reuse the inode number\n";

    EXPECT_EQ(errorOf([&] { contentThrough(first); }), ESTALE);
    EXPECT_EQ(errorOf([&] { nodes->stat(first); }), ESTALE);
    // Looked up again, the new file is a node of its own.
    auto second = look("a");
    EXPECT_NE(second, first);
    EXPECT_NE(second->nodeID, first->nodeID);
    EXPECT_EQ(contentThrough(second), "second file");
    // Asked again now that the new file has a node and a descriptor of its own, which the old node
    // must not pick up.
    EXPECT_EQ(errorOf([&] { contentThrough(first); }), ESTALE);
}

TEST_F(VolumeNodesTest, NamesOfOneFileShareItsNode) {
    writeText(tree / "one", "shared");
    fs::create_directories(tree / "dir");
    fs::create_hard_link(tree / "one", tree / "dir/two");
    auto one = look("one");
    auto two = look("two", look("dir"));
    EXPECT_EQ(one, two);
    // Two lookups under different names reached one node and were both counted, and its place is
    // the name looked up last.
    EXPECT_EQ(one->lookups, 2u);
    EXPECT_EQ(nodes->place(one).second, "two");
    EXPECT_EQ(contentThrough(one), "shared");
}

TEST_F(VolumeNodesTest, ForgettingClosesTheDescriptorAndTheNodeLeavesTheTable) {
    writeText(tree / "f", "x");
    auto node = look("f");
    contentThrough(node);
    // The cached descriptor must exist first, or the checks after forget() would prove nothing.
    ASSERT_GE(node->fd, 0);
    const int fd = node->fd;
    nodes->forget(node->nodeID, 1);
    EXPECT_EQ(node->fd, -1);
    // Asking the kernel shows that the descriptor was really closed, not just dropped from the
    // node.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(nodes->resolve(node->nodeID), nullptr);
    EXPECT_EQ(nodes->find(node->identity), nullptr);
}

TEST_F(VolumeNodesTest, AForgottenFileAwaitingItsWriteOutKeepsWhatItNeedsUntilThen) {
    writeText(tree / "f", "x");
    auto node = look("f");
    nodes->noteWritten(node);
    nodes->forget(node->nodeID, 1);
    // Its name still leads to it, so the write-out can sync it.
    auto taken = nodes->takeWritten();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(nodes->withDescriptor(node, false, [](int fd) { return ::fdatasync(fd); }), 0);
    // settle() is the step that finally lets go: until then the forgotten node kept its parent,
    // through which the write-out could open it.
    nodes->settle(node);
    EXPECT_EQ(node->fd, -1);
    EXPECT_EQ(node->parent, nullptr);
}

TEST_F(VolumeNodesTest, TrimmingKeepsTheRecentPinnedAndBusyDescriptors) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The table may hold up to openLimit descriptors besides those of the test process, so the
    // soft limit is raised, but never above the hard limit, which setrlimit would refuse without
    // privilege.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    // 100 files more than the limit make sure that trimming happens at least once.
    const int count = static_cast<int>(VolumeNodes::openLimit) + 100;
    for (int i = 0; i < count; ++i) writeText(tree / std::to_string(i), "");
    std::vector<std::shared_ptr<Node>> all;
    for (int i = 0; i < count; ++i) all.push_back(look(std::to_string(i)));
    nodes->pin(all[0]);
    // While the oldest unpinned descriptor is in use, every other file gets one.
    nodes->withDescriptor(all[1], false, [&](int busy) {
        for (int i = 2; i < count; ++i) nodes->withDescriptor(all[static_cast<std::size_t>(i)], false, [](int) {});
        EXPECT_EQ(all[1]->fd, busy);
        EXPECT_NE(::fcntl(busy, F_GETFD), -1);
    });
    EXPECT_LE(nodes->openCount(), VolumeNodes::openLimit);
    EXPECT_GE(nodes->openCount(), VolumeNodes::openKept);
    EXPECT_GE(all[0]->fd, 0);
    EXPECT_GE(all.back()->fd, 0);
    // File 0 is pinned and file 1 is in use, so file 2 is the oldest descriptor that trimming may
    // close.
    EXPECT_EQ(all[2]->fd, -1);
    EXPECT_NE(::fcntl(nodes->rootDescriptor(), F_GETFD), -1);
    // A trimmed node opens its descriptor again, through its name.
    EXPECT_EQ(contentThrough(all[2]), "");
}

TEST_F(VolumeNodesTest, ForgottenFilesLeaveTheOpenListWhereverTheyStand) {
    const int count = 600;
    for (int i = 0; i < count; ++i) writeText(tree / std::to_string(i), std::to_string(i));
    std::vector<std::shared_ptr<Node>> all;
    for (int i = 0; i < count; ++i) {
        all.push_back(look(std::to_string(i)));
        nodes->withDescriptor(all.back(), false, [](int) {});
    }
    const std::size_t before = nodes->openCount();
    // Every third, from the first, the middle and the last of the list.
    std::size_t forgotten = 0;
    // This forgets files 0, 3, 6 up to 597, 200 of the 600, each with the one lookup it had.
    for (int i = 0; i < count; i += 3, ++forgotten) nodes->forget(all[static_cast<std::size_t>(i)]->nodeID, 1);
    EXPECT_EQ(nodes->openCount(), before - forgotten);
    for (int i = 0; i < count; ++i) {
        const auto& node = all[static_cast<std::size_t>(i)];
        if (i % 3 == 0) {
            EXPECT_EQ(node->fd, -1) << i;
        } else {
            // The others keep their own descriptors, each still on its own file.
            ASSERT_GE(node->fd, 0) << i;
            // Reading the content, beyond checking the number, would reveal a node left with a
            // descriptor that belongs to another file.
            EXPECT_EQ(contentThrough(node), std::to_string(i)) << i;
        }
    }
    // Forgotten once more (the kernel may repeat itself), they take nothing else with them.
    for (int i = count - 3; i >= 0; i -= 3) nodes->forget(all[static_cast<std::size_t>(i)]->nodeID, 1);
    EXPECT_EQ(nodes->openCount(), before - forgotten);
}

TEST_F(VolumeNodesTest, AFileWithoutNamesStaysPinnedAndOneWithAnotherNameIsLetGo) {
    writeText(tree / "only", "only");
    writeText(tree / "linked", "linked");
    fs::create_hard_link(tree / "linked", tree / "other");
    auto only = look("only");
    auto linked = look("linked");
    nodes->pin(only);
    nodes->pin(linked);
    fs::remove(tree / "only");
    fs::remove(tree / "linked");
    // The result is the number of names left. At 0 the pin has to stay, since no name could open
    // the file again; linked still has the name other, so it returns 1 and is unpinned.
    EXPECT_EQ(nodes->unpinIfLinked(only), 0u);
    EXPECT_TRUE(nodes->isPinned(only));
    EXPECT_EQ(nodes->unpinIfLinked(linked), 1u);
    EXPECT_FALSE(nodes->isPinned(linked));
    // The descriptor of the file without names still reads it.
    EXPECT_EQ(contentThrough(only), "only");
}

TEST_F(VolumeNodesTest, AnItemOfAnotherKindUnderTheSameNameIsStale) {
    writeText(tree / "x", "file");
    auto node = look("x");
    fs::remove(tree / "x");
    fs::create_directories(tree / "x");
    EXPECT_EQ(errorOf([&] { contentThrough(node); }), ESTALE);
}

} // namespace
} // namespace vornhale::testing
