// The authorized_keys line the storage page and `storage show` offer for an SSH server that
// signs in with the application's own key, over keys this build really makes.
#include <gtest/gtest.h>

#include "Vornhale/Model/StorageKeys.hpp"
#include "storage-sftp/SSHKeyPair.hpp"

namespace vornhale {
namespace {

// Ends in a space because the key follows directly. OpenSSH's restrict turns off forwarding and
// terminals, and the forced command leaves file transfer as the one thing the key can do.
const std::string restriction = "restrict,command=\"internal-sftp\" ";

TEST(StorageKeys, OnlyAnSSHServerWithAPublicKeyHasALine) {
    // A real key, so the S3 and WebDAV cases are turned down for their kind and not for a
    // malformed value.
    const std::string key = SSHKeyPair::generate("vornhale@desk").publicKey;
    struct Case {
        const char* what;
        ProviderKind kind;
        StorageSettings settings;
    };
    // In the last case the encoded part of the key is put behind "ssh-rsa". That part names its
    // own type, so the two disagree and no line is offered.
    const Case cases[] = {
        {"an S3 storage, even with a key", ProviderKind::s3, {{"publicKey", key}}},
        {"a WebDAV storage", ProviderKind::webdav, {{"publicKey", key}}},
        {"an SSH server without publicKey", ProviderKind::sftp, {{"host", "nas.local"}}},
        {"an SSH server with an empty publicKey", ProviderKind::sftp, {{"publicKey", ""}}},
        {"a publicKey that is not a key", ProviderKind::sftp, {{"publicKey", "ssh-ed25519 not-base64!"}}},
        {"a blob of another type", ProviderKind::sftp, {{"publicKey", "ssh-rsa " + key.substr(key.find(' ') + 1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(authorizedKeysLine(c.kind, c.settings), std::nullopt);
    }
}

TEST(StorageKeys, TheLineIsLimitedUnlessKeyLimitedIsExactlyFalse) {
    const SSHKeyPair pair = SSHKeyPair::generate("vornhale@desk");
    struct Case {
        // Without a value the setting is left out altogether, which is a different case from an
        // empty one.
        std::optional<std::string> keyLimited;
        bool limited;
    };
    const Case cases[] = {{std::nullopt, true}, {"true", true}, {"False", true}, {"FALSE", true},
                          {"no", true},         {"", true},     {"false", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyLimited.value_or("(missing)"));
        // The blanks and the line break around the key must be gone from the result, which is
        // compared in full.
        StorageSettings settings{{"host", "nas.local"}, {"publicKey", "  " + pair.publicKey + "\n"}};
        if (c.keyLimited) settings["keyLimited"] = *c.keyLimited;
        const auto line = authorizedKeysLine(ProviderKind::sftp, settings);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->line, (c.limited ? restriction : std::string()) + pair.publicKey);
        EXPECT_EQ(line->fingerprint, pair.fingerprint());
    }
}

// Each line of authorized_keys stands for itself, so a key carried onto a second line would lack
// the restriction in front.
TEST(StorageKeys, ALineBreakInTheKeyNeverStartsASecondUnrestrictedLine) {
    const SSHKeyPair pair = SSHKeyPair::generate("vornhale@desk");
    const SSHKeyPair other = SSHKeyPair::generate("intruder");
    for (const char* breakText : {"\n", "\r\n", "\r", "\n\n\t"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(breakText)));
        const StorageSettings settings{{"publicKey", pair.publicKey + breakText + other.publicKey}};
        const auto line = authorizedKeysLine(ProviderKind::sftp, settings);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->line.find_first_of("\r\n"), std::string::npos) << line->line;
        EXPECT_TRUE(line->line.starts_with(restriction + pair.publicKey)) << line->line;
        // The overload taking the key text and the limit directly must treat line breaks the same
        // way.
        EXPECT_EQ(authorizedKeysLine(pair.publicKey + breakText + other.publicKey, true), line->line);
    }
}

} // namespace
} // namespace vornhale
