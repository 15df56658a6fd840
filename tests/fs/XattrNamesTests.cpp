/*
 * Checks the translation of extended attribute names between what a client uses, what the volume
 * calls them and what is stored on disk. Client names lose their "user." prefix on the way in, and
 * stored names get it back. Quarantine takes a detour through a shadow name, and listings undo
 * that and drop internal marks.
 */
#include <gtest/gtest.h>

#include "core/tree/TreeHost.hpp"
#include "fs/XattrNames.hpp"

namespace vornhale {
namespace {

TEST(XattrNamesTest, ClientNamesMapToTheVolumesInTheUserNamespaceOnly) {
    struct Case {
        const char* client;
        // Empty optional means the name is outside the user namespace; "user." alone is inside it
        // and gives an empty string instead.
        std::optional<std::string> volume;
    };
    for (const auto& [client, volume] : std::vector<Case>{{"user.color", "color"},
                                                          {"user.com.apple.quarantine", "com.apple.quarantine"},
                                                          {"user.", ""},
                                                          {"trusted.color", std::nullopt},
                                                          {"security.capability", std::nullopt},
                                                          {"system.posix_acl_access", std::nullopt},
                                                          {"color", std::nullopt}})
        EXPECT_EQ(XattrNames::volumeName(client), volume) << client;
}

TEST(XattrNamesTest, TheQuarantineAttributeIsKeptUnderItsShadowName) {
    EXPECT_EQ(XattrNames::storedName("color"), "user.color");
    EXPECT_EQ(XattrNames::storedName("com.apple.quarantine"), "user.app.vornhale.shadow.com.apple.quarantine");
    EXPECT_TRUE(XattrNames::isHidden("app.vornhale.stub"));
    // The hidden mark is the one the tree host puts on freed files.
    EXPECT_EQ(XattrNames::storedName(XattrNames::stubMark), TreeHost::stubAttribute);
    EXPECT_TRUE(XattrNames::isHidden("com.apple.provenance"));
    // Quarantine is stored elsewhere but stays visible to clients, unlike the marks above.
    EXPECT_FALSE(XattrNames::isHidden("com.apple.quarantine"));
}

TEST(XattrNamesTest, ListsShowShadowedNamesOnceAndHideTheOwnMarks) {
    // Eight names go in and three come out in their order: selinux and trusted.x are outside the
    // user namespace, the stub and provenance are hidden, and the two quarantine entries become
    // one.
    EXPECT_EQ(XattrNames::shownNames({"user.color", "security.selinux", "user.app.vornhale.stub",
                                      "user.com.apple.quarantine", "user.app.vornhale.shadow.com.apple.quarantine",
                                      "user.com.apple.provenance", "trusted.x", "user.size"}),
              (std::vector<std::string>{"user.color", "user.com.apple.quarantine", "user.size"}));
    EXPECT_EQ(XattrNames::shownNames({"user.app.vornhale.stub"}), std::vector<std::string>{});
}

} // namespace
} // namespace vornhale
