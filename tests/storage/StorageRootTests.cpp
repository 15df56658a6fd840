/*
 * Checks that makeStorageRoot joins a cleaned display name to a tag derived from the id, and that
 * the result stays within a fixed byte length.
 */
#include "storage/StorageRoot.hpp"

#include <gtest/gtest.h>

#include "storage/Hashing.hpp"

namespace vornhale {
namespace {

struct RootCase {
    std::string name;
    std::string id;
    std::string expected;
};

// A tilde and the first six hex digits of the id's SHA-256, seven bytes in all.
std::string tagOf(const std::string& id) { return "~" + hashing::sha256(id).substr(0, 6); }

TEST(StorageRootTest, RootNames) {
    const std::string tag = tagOf("abc");
    const std::string twoByte = "\xc3\xa9"; // é
    // Forty two-byte characters are 80 bytes, and the 64-byte limit on the name leaves 32 of them.
    // After 63 x's the same character would end at byte 65, so it is dropped whole rather than
    // split.
    std::string forty, thirtyTwo;
    for (int i = 0; i < 40; ++i) forty += twoByte;
    for (int i = 0; i < 32; ++i) thirtyTwo += twoByte;
    const std::vector<RootCase> cases = {
        {"Projects", "abc", "Projects~ba7816"},
        {"", "abc", tag},
        {"?*:", "abc", tag},
        {"..", "abc", tag},
        {" . ", "abc", tag},
        {"CON", "abc", tag},
        {"con.txt", "abc", tag},
        {"Desktop.INI", "abc", tag},
        {"  My Photos. ", "abc", "My Photos" + tag},
        {"~$Draft", "abc", "Draft" + tag},
        {"a/b", "abc", "ab" + tag},
        {std::string(100, 'x'), "abc", std::string(64, 'x') + tag},
        {forty, "abc", thirtyTwo + tag},
        {std::string(63, 'x') + twoByte, "abc", std::string(63, 'x') + tag},
        {"Console", "abc", "Console" + tag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = makeStorageRoot(c.name, c.id);
        EXPECT_EQ(root, c.expected);
        // At most 64 bytes of name plus the 7-byte tag.
        EXPECT_LE(root.size(), 71u);
        EXPECT_EQ(root.find('/'), std::string::npos);
    }
}

TEST(StorageRootTest, TagComesFromTheId) {
    // Pins the helper to a literal, since the other expectations are built from it.
    EXPECT_EQ(tagOf("abc"), "~ba7816");
    EXPECT_NE(makeStorageRoot("Projects", "id-1"), makeStorageRoot("Projects", "id-2"));
    EXPECT_EQ(makeStorageRoot("Projects", "id-1"), makeStorageRoot("Projects", "id-1"));
    EXPECT_EQ(makeStorageRoot("Projects", "id-1"), "Projects" + tagOf("id-1"));
    EXPECT_EQ(makeStorageRoot(std::string(100, 'x'), "id").size(), 71u);
}

} // namespace
} // namespace vornhale
