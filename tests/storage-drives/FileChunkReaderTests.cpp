/*
 * Checks reads at known offsets of a 100-byte file, together with the errors for a read past its
 * end and for a file that cannot be opened.
 */
#include "storage-drives/FileChunkReader.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "storage/ProviderError.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::drives {
namespace {

TEST(FileChunkReader, ReadsExactPiecesAndFailsOnAShortFile) {
    testing::TempDir dir;
    auto path = dir.path() / "upload";
    std::string content;
    for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>(i));
    // The stream is a temporary, so it is flushed and closed when this statement ends, before the
    // reader opens the path.
    std::ofstream(path, std::ios::binary) << content;
    FileChunkReader reader(path);
    auto piece = reader.read(90, 10);
    EXPECT_EQ(std::string(piece.begin(), piece.end()), content.substr(90));
    EXPECT_TRUE(reader.read(50, 0).empty());
    try {
        // Only 5 of the 10 bytes asked for exist past offset 95, and the reader throws rather than
        // answer a short piece.
        reader.read(95, 10);
        ADD_FAILURE();
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.description(), "The file to upload is shorter than expected.");
    }
    EXPECT_THROW(FileChunkReader(dir.path() / "absent"), PosixError);
}

} // namespace
} // namespace vornhale::drives
