/*
 * Pins down the comparison rules of HostFile, the answers RoomHost gives for operations a host
 * leaves out, and the behaviour of the in-memory host. The facts that stat returns are what free
 * is later given as the expected state, and free gives up the content when the file still matches
 * them. A freed file keeps its size and mtime and carries a mark. Calls to restore put the bytes
 * back in pieces, and finishRestoring then ends the cycle by taking the mark off and setting the
 * mtime.
 */
#include "core/tree/RoomHost.hpp"

#include <gtest/gtest.h>

#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::MemoryHost;

TEST(HostFile, SameContentLooksOnlyAtSizeAndMtime) {
    // The rows after the first change one field of this value at a time, so a failing row names
    // the field that is compared wrongly.
    const HostFile base{.size = 10, .mtime = 5, .ctime = 6, .links = 1, .allocated = 4096};
    struct Case {
        HostFile other;
        bool same;
        bool equal;
    } cases[] = {
        {base, true, true},
        {{.size = 10, .mtime = 5, .ctime = 7, .links = 1, .allocated = 4096}, true, false},
        {{.size = 10, .mtime = 5, .ctime = 6, .links = 2, .allocated = 4096}, true, false},
        {{.size = 10, .mtime = 5, .ctime = 6, .links = 1, .allocated = std::nullopt}, true, false},
        {{.size = 10, .mtime = 6, .ctime = 6, .links = 1, .allocated = 4096}, false, false},
        {{.size = 11, .mtime = 5, .ctime = 6, .links = 1, .allocated = 4096}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base.sameContent(c.other), c.same);
        EXPECT_EQ(base == c.other, c.equal);
    }
    // Two unknown allocations are equal, as two empty optionals are, so a host that cannot tell
    // allocation still gets facts that compare equal.
    HostFile noAllocation = base, alsoNone = base;
    noAllocation.allocated.reset();
    alsoNone.allocated.reset();
    EXPECT_EQ(noAllocation, alsoNone);
}

TEST(HostFile, HolesOnlyWhenAllocationIsKnownAndSmaller) {
    // Unknown allocation is no proof of holes. A 100-byte file in a 4096-byte block has more
    // allocated than its size, and an exact fit counts as full, so the comparison is strict.
    EXPECT_FALSE((HostFile{.size = 1 << 20, .allocated = std::nullopt}).hasHoles());
    EXPECT_TRUE((HostFile{.size = 1 << 20, .allocated = 0}).hasHoles());
    EXPECT_FALSE((HostFile{.size = 100, .allocated = 4096}).hasHoles());
    EXPECT_FALSE((HostFile{.size = 4096, .allocated = 4096}).hasHoles());
}

namespace {
// Implements only what every host must.
class BareHost : public RoomHost {
public:
    std::optional<HostFile> stat(std::uint64_t) override { return std::nullopt; }
    std::optional<std::string> path(std::uint64_t) override { return std::nullopt; }
    HostFile snapshot(std::uint64_t, const std::filesystem::path&) override { return {}; }
    std::pair<Bytes, HostFile> read(std::uint64_t) override { return {}; }
    Bytes header(std::uint64_t, std::size_t) override { return {}; }
    bool free(std::uint64_t, const HostFile&, const std::string&) override { return false; }
    void restore(std::uint64_t, const Bytes&, std::int64_t) override {}
    void finishRestoring(std::uint64_t, std::int64_t) override {}
    void enumerate(const Visitor&) override {}
    DiskSpace diskSpace() override { return {}; }
};
} // namespace

TEST(RoomHost, OptionalOperationsHaveTheirDefaults) {
    BareHost host;
    EXPECT_FALSE(host.marksStubs());
    EXPECT_EQ(host.stubMark(7), std::nullopt);
    // A host that keeps no marks accepts setting and clearing one without an error, so a caller
    // need not ask marksStubs() first.
    EXPECT_NO_THROW(host.setStubMark(7, "abc"));
    EXPECT_NO_THROW(host.setStubMark(7, std::nullopt));
    EXPECT_NO_THROW(host.repairStub(7, 10, 20));
    EXPECT_EQ(host.fileAtPath("a.txt"), std::nullopt);
    EXPECT_EQ(host.directoryPath(1), std::nullopt);
    EXPECT_FALSE(host.keepsContent(7));
    EXPECT_EQ(host.freeConcurrency(), 1);
    EXPECT_FALSE(host.recall(7, {}));
}

TEST(MemoryHost, FreeRefusesAFileWhoseMtimeMovedByOneNanosecond) {
    MemoryHost host(true);
    auto id = host.add("docs/a.txt", "hello", 1'000'000'000);
    HostFile expected = *host.stat(id);
    // The bytes and the size are the same as before; the mtime alone makes the expected facts
    // stale.
    host.write(id, "hello", 1'000'000'001);
    EXPECT_FALSE(host.free(id, expected, "feed"));
    EXPECT_FALSE(host.isFreed(id));
    EXPECT_EQ(host.content(id), "hello");

    expected = *host.stat(id);
    EXPECT_TRUE(host.free(id, expected, "feed"));
    EXPECT_TRUE(host.isFreed(id));
    EXPECT_EQ(host.stubMark(id), "feed");
    HostFile freed = *host.stat(id);
    // The stub still matches the facts recorded before the free, so the holes and the mark are
    // what tell it from the full file.
    EXPECT_TRUE(freed.sameContent(expected));
    EXPECT_TRUE(freed.hasHoles());
}

TEST(MemoryHost, RestoreBringsContentBack) {
    MemoryHost host(true);
    auto id = host.add("a.bin", "abcdef", 42);
    ASSERT_TRUE(host.free(id, *host.stat(id), "mark"));
    // Pieces may arrive in any order: the tail at offset 3 goes in before the head.
    host.restore(id, Bytes{'d', 'e', 'f'}, 3);
    host.restore(id, Bytes{'a', 'b', 'c'}, 0);
    // Offset 6 is the end of the 6-byte file, so one more byte there would make it longer than the
    // recorded size.
    EXPECT_THROW(host.restore(id, Bytes{'x'}, 6), PosixError);
    host.finishRestoring(id, 42);
    EXPECT_EQ(host.content(id), "abcdef");
    EXPECT_EQ(host.stubMark(id), std::nullopt);
    EXPECT_EQ(host.stat(id)->mtime, 42);
}

TEST(MemoryHost, HeaderOfAShortOrMissingFile) {
    MemoryHost host;
    auto id = host.add("short.txt", "abc", 1);
    EXPECT_EQ(host.header(id, 4096), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(host.header(id, 2), (Bytes{'a', 'b'}));
    EXPECT_TRUE(host.header(999, 10).empty());
}

TEST(MemoryHost, SnapshotWritesACopyAndEnumerateVisitsEveryFile) {
    vornhale::testing::TempDir dir;
    MemoryHost host;
    auto a = host.add("a.txt", "one", 1);
    auto b = host.add("sub/b.txt", "two", 2);
    // The folders staging and x do not exist yet; snapshot makes them on the way to the copy.
    HostFile copy = host.snapshot(b, dir / "staging" / "x" / "copy");
    EXPECT_EQ(copy.size, 3);
    EXPECT_EQ(vornhale::testing::readText(dir / "staging" / "x" / "copy"), "two");
    std::map<std::uint64_t, std::string> seen;
    host.enumerate([&](std::uint64_t id, const std::string& path, const HostFile&) { seen[id] = path; });
    EXPECT_EQ(seen, (std::map<std::uint64_t, std::string>{{a, "a.txt"}, {b, "sub/b.txt"}}));
    EXPECT_EQ(host.fileAtPath("sub/b.txt"), b);
}
