#include "storage-http/UploadFile.hpp"

#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/ProviderError.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using testing::TempDir;

std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::Code::other);
        return e.what();
    }
    return "(nothing thrown)";
}

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

TEST(UploadFile, OpensOnlyAFileOfTheExpectedSize) {
    TempDir dir;
    testing::writeText(dir / "ten", "0123456789");
    EXPECT_GE(openForUpload(dir / "ten", 10).get(), 0);
    EXPECT_EQ(failureOf([&] { openForUpload(dir / "ten", 11); }), "The file is not the expected 11 bytes long.");
    EXPECT_EQ(failureOf([&] { openForUpload(dir / "missing", 1); }),
              std::string("The file cannot be read: ") + std::strerror(ENOENT));
}

TEST(UploadFile, ReadsChunksByPosition) {
    TempDir dir;
    testing::writeText(dir / "f", "0123456789");
    auto fd = openForUpload(dir / "f", 10);
    auto chunk = readChunk(fd.get(), 3, 4);
    EXPECT_EQ(std::string(chunk.begin(), chunk.end()), "3456");
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0); // the descriptor's position is untouched
    EXPECT_TRUE(readChunk(fd.get(), 0, 0).empty());
    EXPECT_TRUE(readChunk(fd.get(), 0, -3).empty());
    auto all = readChunk(fd.get(), 0, 10);
    EXPECT_EQ(std::string(all.begin(), all.end()), "0123456789");
    EXPECT_EQ(failureOf([&] { readChunk(fd.get(), 8, 5); }),
              "The file could not be read while uploading: it became shorter.");
    EXPECT_EQ(failureOf([&] { readChunk(-1, 0, 1); }),
              std::string("The file could not be read while uploading: ") + std::strerror(EBADF) + ".");
}

TEST(UploadFile, HashesLikeSha256sum) {
    TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{5} << 19)}) {
        auto path = dir / ("f" + std::to_string(size));
        testing::writeText(path, pattern(size));
        auto sum = testing::run("sha256sum " + testing::shellQuote(path.string()));
        ASSERT_EQ(sum.exitCode, 0);
        auto fd = openForUpload(path, static_cast<std::int64_t>(size));
        EXPECT_EQ(sha256Hex(fd.get(), static_cast<std::int64_t>(size)), sum.output.substr(0, 64)) << size;
    }
    auto fd = openForUpload(dir / "f1", 1);
    EXPECT_EQ(failureOf([&] { sha256Hex(fd.get(), 2); }), "The file could not be read while uploading: it became shorter.");
}

} // namespace
} // namespace vornhale
