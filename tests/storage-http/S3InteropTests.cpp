// The S3 provider beside awscli on one bucket, both through the signature gate in front of
// the emulator: each reads what the other wrote byte for byte, and the gate, which
// recomputes every signature with botocore, refuses none of either's requests but those
// signed with a wrong secret.

#include "storage-http/S3Provider.hpp"

#include <gtest/gtest.h>

#include "platform/Files.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/S3Server.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using testing::S3Server;
using testing::shellQuote;

Bytes patterned(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    std::uint32_t state = 0x9E3779B9u * (seed + 1u);
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

S3Provider providerFor(const S3Server& server, const std::string& prefix, const std::string& secret) {
    ProviderConfig config{.id = "interop", .kind = ProviderKind::s3, .name = "interop",
                          .settings = server.pathStyleSettings(prefix)};
    return S3Provider(config, std::make_shared<MemorySecretStore>(MemorySecretStore::Values{
                                  {"interop.accessKeyID", server.accessKey}, {"interop.secretAccessKey", secret}}));
}

// Keys whose bytes a signer and a server must encode alike.
const std::vector<std::string> awkwardKeys = {
    "a b/c+d.txt", "\u00fcber/\u00f1and\u00fa", "x%2By", "semi;colon,comma", "q?mark#hash", "amp&eq=ual",
    "tilde~star*(1)'", "dollar$@colon:", "[brackets]{braces}", "  spaced  /  out  ",
};

TEST(S3InteropTest, AwscliAndTheProviderReadWhatTheOtherWrote) {
    const auto* server = S3Server::get();
    VORNHALE_REQUIRE_S3(server);
    VORNHALE_REQUIRE_PEER(!server->gateLog.empty(), "the S3 signature gate (run the tests under scripts/with-services)");
    const std::string prefix = S3Server::uniquePrefix("interop");
    auto provider = providerFor(*server, prefix, server->secretKey);
    provider.connect();
    testing::TempDir dir{"vornhale-s3-interop"};

    // The provider writes: empty, 64 MiB in one PUT, 64 MiB + 1 in five parts, awkward keys.
    struct Written {
        std::string key;
        Bytes bytes;
    };
    std::vector<Written> written = {{"empty", {}}, {"big/one-put", patterned(64u << 20, 1)},
                                    {"big/five-parts", patterned((64u << 20) + 1, 2)}};
    for (std::size_t i = 0; i < awkwardKeys.size(); ++i) written.push_back({awkwardKeys[i], patterned(100 + i, 3)});
    int n = 0;
    for (const auto& w : written) {
        const auto file = dir / ("up-" + std::to_string(n++));
        files::writeFileAtomic(file, w.bytes);
        provider.upload(w.key, file, static_cast<std::int64_t>(w.bytes.size()), nullptr);
    }
    n = 0;
    for (const auto& w : written) {
        SCOPED_TRACE(w.key);
        const auto back = dir / ("aws-back-" + std::to_string(n++));
        const auto copied =
            server->aws("s3 cp --quiet " + shellQuote("s3://" + server->bucket + "/" + prefix + w.key) + " " +
                        shellQuote(back.string()));
        ASSERT_EQ(copied.exitCode, 0) << copied.output;
        EXPECT_EQ(files::readFile(back), w.bytes);
    }
    // 64 MiB went in one PUT, one byte more in five parts (s3rver's ETag does not tell).
    const auto partsOf = [&](const std::string& key) {
        int count = 0;
        for (const auto& line : server->gateVerdicts(prefix))
            if (line.find(key + "?") != std::string::npos && line.find("partNumber=") != std::string::npos) ++count;
        return count;
    };
    EXPECT_EQ(partsOf("big/one-put"), 0);
    EXPECT_EQ(partsOf("big/five-parts"), 5);

    // awscli writes, the provider lists and reads.
    std::map<std::string, Bytes> theirs;
    for (std::size_t i = 0; i < 3; ++i) theirs["from-aws/" + awkwardKeys[i]] = patterned(5000 + i, 4);
    theirs["from-aws/empty"] = {};
    n = 0;
    for (const auto& [key, bytes] : theirs) {
        const auto file = dir / ("aws-up-" + std::to_string(n++));
        files::writeFileAtomic(file, bytes);
        const auto put = server->aws("s3 cp --quiet " + shellQuote(file.string()) + " " +
                                     shellQuote("s3://" + server->bucket + "/" + prefix + key));
        ASSERT_EQ(put.exitCode, 0) << put.output;
    }
    std::map<std::string, std::int64_t> listed;
    for (const auto& object : provider.list("from-aws")) listed[object.key] = object.size;
    std::map<std::string, std::int64_t> expected;
    for (const auto& [key, bytes] : theirs) expected[key] = static_cast<std::int64_t>(bytes.size());
    EXPECT_EQ(listed, expected);
    for (const auto& [key, bytes] : theirs) EXPECT_EQ(provider.download(key, std::nullopt), bytes) << key;

    provider.deleteObjects(provider.list(""));
    // Every request of both, the deletions too, passed the gate's check.
    const auto verdicts = server->gateVerdicts(prefix);
    EXPECT_GT(verdicts.size(), written.size() + theirs.size());
    for (const auto& line : verdicts) EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
}

TEST(S3InteropTest, AWrongSecretIsRefusedByTheGateAndTheProviderSaysSo) {
    const auto* server = S3Server::get();
    VORNHALE_REQUIRE_S3(server);
    VORNHALE_REQUIRE_PEER(!server->gateLog.empty(), "the S3 signature gate (run the tests under scripts/with-services)");
    const std::string prefix = S3Server::uniquePrefix("wrong-secret");
    auto provider = providerFor(*server, prefix, server->secretKey + "x");
    try {
        provider.list("");
        ADD_FAILURE() << "listed with a wrong secret";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::Code::unauthorized) << e.what();
    }
    const auto verdicts = server->gateVerdicts(prefix);
    ASSERT_FALSE(verdicts.empty());
    for (const auto& line : verdicts) EXPECT_EQ(line.rfind("SignatureDoesNotMatch ", 0), 0u) << line;
}

} // namespace
} // namespace vornhale
