/*
 * Feeds text as a person would type or paste it to the endpoint, host key and settings parsers,
 * and checks the values that come out or the exact kind of error raised. The endpoint and host key
 * parsers are tested alone first, then SFTPSettings::parse, which has to give the same results and
 * messages for those parts. Most tests run a table of cases, and the host key and settings tests
 * use freshly generated keys in a temporary folder. No server is contacted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage-sftp/HostKey.hpp"
#include "storage-sftp/SFTPSettings.hpp"
#include "storage-sftp/SSHEndpoint.hpp"
#include "storage/ProviderError.hpp"
#include "KeyTools.hpp"

using namespace vornhale;

namespace {

const std::string hostMessage = "Enter the server's host name or address.";
const std::string onlyHostMessage =
    "Enter only the server's host name or address, without sftp://, a user name or a path.";
const std::string portMessage = "The port must be a number between 1 and 65535.";
const std::string notValidMessage = "The saved host key is not valid. Fetch the server's host key and confirm it again.";

// The type is part of the file name, so one folder can hold a key of each type side by side. The
// result is the whole .pub line: type, base64 blob, then usually a comment.
std::string newPublicKeyLine(const std::filesystem::path& folder, const std::string& type) {
    auto file = folder / ("key-" + type);
    vornhale::testing::newPublicKey(file, "-t " + type + " -N ''");
    return vornhale::testing::readText(file.string() + ".pub");
}

// Leaves only the type and the blob, which is the form openSSHText() returns, so the two can be
// compared as strings.
std::string firstTwo(const std::string& line) { return vornhale::testing::firstTwoFields(line); }

// Fixes the error code for all refusals here, so a case needs to give only its message.
void expectConfigError(const std::function<void()>& body, const std::string& message) {
    vornhale::testing::expectProviderError(body, ProviderError::Code::invalidConfiguration, message);
}

} // namespace

TEST(SSHEndpointTests, ParsesHostsAndPorts) {
    struct Case {
        std::string host;
        std::optional<std::string> port;
        std::string wantHost;
        int wantPort;
    };
    // White space around the host goes, including a newline, and so do the brackets around an IPv6
    // address. An unbracketed "fe80::1" stays whole: its colons do not start a port. A missing,
    // empty or blank port gives 22, a leading plus is accepted, and 1 and 65535 are the two ends
    // of the range.
    for (const auto& c : std::vector<Case>{{"  example.org \n", std::nullopt, "example.org", 22},
                                           {"[fe80::1]", std::nullopt, "fe80::1", 22},
                                           {"fe80::1", "", "fe80::1", 22},
                                           {"h", "   ", "h", 22},
                                           {"h", "+22", "h", 22},
                                           {"h", "1", "h", 1},
                                           {"h", " 65535 ", "h", 65535}}) {
        auto endpoint = SSHEndpoint::parse(c.host, c.port);
        EXPECT_EQ(endpoint.host, c.wantHost) << c.host;
        EXPECT_EQ(endpoint.port, c.wantPort) << c.host;
    }
}

TEST(SSHEndpointTests, RefusesBadHostsAndPortsWithTheirMessages) {
    struct Case {
        std::string host;
        std::optional<std::string> port;
        std::string message;
    };
    // "[]" has nothing left once its brackets are gone, so it counts as a missing host. The row
    // with a blank host and port "0" is wrong twice and must get the host message, which fixes the
    // order of the checks. 0 and 65536 lie just outside the range, and the 20-digit port is too
    // large for a signed 64-bit integer, so it must be refused without wrapping or raising another
    // error.
    for (const auto& c : std::vector<Case>{{"[]", std::nullopt, hostMessage},
                                           {"   ", "0", hostMessage},
                                           {"sftp://example.org", std::nullopt, onlyHostMessage},
                                           {"me@example.org", std::nullopt, onlyHostMessage},
                                           {"example.org/files", std::nullopt, onlyHostMessage},
                                           {"exa mple.org", std::nullopt, onlyHostMessage},
                                           {"h", "0", portMessage},
                                           {"h", "65536", portMessage},
                                           {"h", "-5", portMessage},
                                           {"h", "22a", portMessage},
                                           {"h", "+", portMessage},
                                           {"h", "12345678901234567890", portMessage}})
        expectConfigError([&] { SSHEndpoint::parse(c.host, c.port); }, c.message);
}

TEST(SSHEndpointTests, LabelShowsThePortOnlyWhenNotTwentyTwo) {
    EXPECT_EQ((SSHEndpoint{"example.org", 22}).label(), "example.org");
    EXPECT_EQ((SSHEndpoint{"example.org", 2222}).label(), "example.org:2222");
    // An IPv6 address gets no brackets in the label, so the text alone does not show where the
    // address ends and the port begins.
    EXPECT_EQ((SSHEndpoint{"fe80::1", 2222}).label(), "fe80::1:2222");
}

TEST(HostKeyTests, ReadsBareCommentedKeyscanAndKnownHostsLines) {
    vornhale::testing::TempDir dir;
    for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
        std::string line = newPublicKeyLine(dir.path(), type);
        std::string bare = firstTwo(line);
        auto want = ssh::SSHPublicKey::fromOpenSSH(bare);
        // Each text holds the same key in another wrapping: alone, with a trailing comment, after
        // a host, after a host list with a port, after a hashed host field, and after a marker the
        // parser does not know. The host fields name different machines and still give an equal
        // key, since parse is given no endpoint to match them with.
        for (const std::string& text : {bare, line, "example.org " + bare, "[example.org]:2222,10.0.0.1 " + line,
                                        "|1|c2FsdA==|aGFzaA== " + bare + "\n", "@marker-unknown host " + bare})
            EXPECT_EQ(HostKey::parse(text).key, want) << text;
    }
}

TEST(HostKeyTests, ReadsARealKeyscanLine) {
    // ssh-keyscan's own output format, made from a key file the way the tool writes a line.
    vornhale::testing::TempDir dir;
    std::string bare = firstTwo(newPublicKeyLine(dir.path(), "ed25519"));
    EXPECT_EQ(HostKey::parse("localhost " + bare).key.openSSHText(), bare);
}

TEST(HostKeyTests, RevokedAndCertAuthorityLinesAreNeverPinned) {
    vornhale::testing::TempDir dir;
    std::string bare = firstTwo(newPublicKeyLine(dir.path(), "ed25519"));
    // In known_hosts, @revoked marks a key that must not be accepted, and @cert-authority marks a
    // key that signs host certificates instead of being a host's own. Both must be refused even
    // though the key itself reads well. The last text has leading spaces and a tab after the
    // marker, so looking for "@revoked " at the very start would miss it.
    for (const std::string& text : {"@revoked example.org " + bare, "@cert-authority *.example.org " + bare,
                                    "  @revoked\texample.org " + bare})
        expectConfigError([&] { HostKey::parse(text); }, notValidMessage);
}

TEST(HostKeyTests, RefusesUnreadableTexts) {
    vornhale::testing::TempDir dir;
    std::string ed = firstTwo(newPublicKeyLine(dir.path(), "ed25519"));
    // The base64 part alone, to be put behind type names that do not belong to it.
    std::string blob = ed.substr(ed.find(' ') + 1);
    // The blob carries its own type name inside, so "ssh-rsa" before an ed25519 blob is a
    // contradiction and must be refused, as must a certificate type. The other texts have a type
    // without a blob, a blob that is not base64, or no key type at all.
    for (const std::string& text : std::vector<std::string>{std::string("ssh-ed25519"), std::string("example.org ssh-ed25519"),
                                    "ssh-rsa " + blob, std::string("ssh-ed25519 not*base64"), "ssh-ed25519-cert-v01@openssh.com " + blob,
                                    std::string("nothing here")})
        expectConfigError([&] { HostKey::parse(text); }, notValidMessage);
}

TEST(SFTPSettingsTests, BuildsAndNormalisesTheFolder) {
    vornhale::testing::TempDir dir;
    std::string key = firstTwo(newPublicKeyLine(dir.path(), "ed25519"));
    struct Case {
        std::string path;
        std::string root;
        std::string remoteOfEmpty;
        std::string remoteOfA;
    };
    // The first four paths mean the folder the server starts in: the root is empty, the folder
    // itself is asked for as "." and "a/b" stays relative. "/" and "///" keep one slash, so
    // joining gives "/a/b" and not "//a/b". Elsewhere trailing slashes go, and "~/files/" becomes
    // the relative "files". A tilde is special only alone or before a slash, so "~files" is an
    // ordinary name. An inner tab is kept, while white space at the ends is trimmed.
    for (const auto& c : std::vector<Case>{{"", "", ".", "a/b"},
                                           {"~", "", ".", "a/b"},
                                           {".", "", ".", "a/b"},
                                           {"~/", "", ".", "a/b"},
                                           {"/", "/", "/", "/a/b"},
                                           {"///", "/", "/", "/a/b"},
                                           {"~/files/", "files", "files", "files/a/b"},
                                           {"/srv/vornhale//", "/srv/vornhale", "/srv/vornhale", "/srv/vornhale/a/b"},
                                           {"~files", "~files", "~files", "~files/a/b"},
                                           {"with\ttab", "with\ttab", "with\ttab", "with\ttab/a/b"},
                                           {" kept\n", "kept", "kept", "kept/a/b"}}) {
        // The padded user name, the newline after the key and the unknown setting "other" are the
        // same in every case: the first two are trimmed and the last is ignored. Without a port
        // the endpoint gets 22.
        auto settings = SFTPSettings::parse(
            {{"host", "example.org"}, {"username", " me "}, {"path", c.path}, {"hostKey", key + "\n"}, {"other", "x"}});
        EXPECT_EQ(settings.root, c.root) << c.path;
        EXPECT_EQ(settings.remotePath(""), c.remoteOfEmpty) << c.path;
        EXPECT_EQ(settings.remotePath("a/b"), c.remoteOfA) << c.path;
        EXPECT_EQ(settings.username, "me");
        EXPECT_EQ(settings.endpoint, (SSHEndpoint{"example.org", 22}));
        EXPECT_EQ(settings.hostKey.key.openSSHText(), key);
    }
    // Leaving out the path altogether must act like an empty one.
    auto noPath = SFTPSettings::parse({{"host", "h"}, {"port", "2222"}, {"username", "u"}, {"hostKey", key}});
    EXPECT_EQ(noPath.root, "");
    EXPECT_EQ(noPath.endpoint.port, 2222);
}

TEST(SFTPSettingsTests, RefusesInTheirOrder) {
    vornhale::testing::TempDir dir;
    std::string key = firstTwo(newPublicKeyLine(dir.path(), "ed25519"));
    using Settings = std::map<std::string, std::string>;
    struct Case {
        Settings settings;
        std::string message;
    };
    const std::string user = "Enter the user name to sign in to the server with.";
    const std::string folder = "The folder on the server has a name that cannot be used.";
    const std::string unconfirmed =
        "The server's host key has not been confirmed. Fetch the host key and confirm it before connecting.";
    // Checks run in the order host, port, user name, folder, host key, and the first failure
    // decides the message. The row with port "x" also lacks a user name, yet gets the port
    // message; folders with a line break and no host key get the folder message. The NUL case
    // passes a length of 3, because without it the string would end at "a", a usable name. An
    // absent or blank host key counts as unconfirmed, while one that is present but unreadable is
    // not valid.
    for (const auto& c : std::vector<Case>{
             {Settings{}, hostMessage},
             {Settings{{"host", "h"}, {"port", "x"}}, portMessage},
             {Settings{{"host", "h"}, {"username", " \n"}, {"hostKey", key}}, user},
             {Settings{{"host", "h"}, {"username", "u"}, {"path", "a\nb"}, {"hostKey", key}}, folder},
             {Settings{{"host", "h"}, {"username", "u"}, {"path", "a\r\nb"}}, folder},
             {Settings{{"host", "h"}, {"username", "u"}, {"path", std::string("a\0b", 3)}}, folder},
             {Settings{{"host", "h"}, {"username", "u"}, {"path", "a\u2028b"}}, folder},
             {Settings{{"host", "h"}, {"username", "u"}}, unconfirmed},
             {Settings{{"host", "h"}, {"username", "u"}, {"hostKey", " \t"}}, unconfirmed},
             {Settings{{"host", "h"}, {"username", "u"}, {"hostKey", "ssh-ed25519"}}, notValidMessage}})
        expectConfigError([&] { SFTPSettings::parse(c.settings); }, c.message);
}
