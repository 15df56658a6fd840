/*
 * Cuts object keys at their slashes into folders and a last name, and listing prefixes in the same
 * way. A key needs a usable last name and otherwise throws a ProviderError that quotes it, while a
 * prefix may end in an empty name and answers an empty optional when it is unusable.
 */
#include "storage-drives/ObjectKeyParts.hpp"

#include <gtest/gtest.h>

#include "storage/ProviderError.hpp"

namespace vornhale::drives {
namespace {

TEST(ObjectKeyParts, SplitsUsableKeysAndRefusesTheRest) {
    auto parts = splitObjectKey("photos/a.jpg");
    EXPECT_EQ(parts.folders, std::vector<std::string>{"photos"});
    EXPECT_EQ(parts.name, "a.jpg");
    EXPECT_TRUE(splitObjectKey("plain").folders.empty());
    for (std::string bad : {"dir/", "a/../b", "a//b", "", "a/\x01"}) {
        try {
            splitObjectKey(bad);
            // Without this line a bad key that was accepted would pass unnoticed.
            ADD_FAILURE() << bad;
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.description(), "\u201c" + bad + "\u201d is not a valid object key.");
        }
    }
}

TEST(ObjectKeyParts, ListingPrefixesMayEndEmpty) {
    auto folder = splitListingPrefix("a/b/");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->first, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(folder->second, "");
    auto root = splitListingPrefix("");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->first.empty());
    EXPECT_EQ(splitListingPrefix("a/pa")->second, "pa");
    EXPECT_FALSE(splitListingPrefix("../x"));
}

} // namespace
} // namespace vornhale::drives
