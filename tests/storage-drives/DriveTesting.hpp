#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Files.hpp"

#include "storage-drives/DriveSignInError.hpp"
#include "storage/ProviderError.hpp"
#include "storage/RemoteObject.hpp"
#include "support/FakeDrives.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::drives {

// The ProviderError a call throws; a failure of the test when it throws none.
template <typename F> ProviderError providerErrorOf(F&& f) {
    try {
        f();
    } catch (const ProviderError& e) {
        return e;
    }
    ADD_FAILURE() << "no ProviderError";
    return ProviderError::other("none");
}

// The DriveSignInError a call throws; a failure of the test when it throws none.
template <typename F> DriveSignInError signInErrorOf(F&& f) {
    try {
        f();
    } catch (const DriveSignInError& e) {
        return e;
    }
    ADD_FAILURE() << "no DriveSignInError";
    return DriveSignInError(DriveSignInError::Case::timedOut);
}

// Bytes that differ from one to the next, the same for one seed.
inline std::string patterned(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

inline std::vector<std::string> keysOf(const std::vector<RemoteObject>& objects) {
    std::vector<std::string> keys;
    for (const auto& o : objects) keys.push_back(o.key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A failure answer of a drive and the storage error it must become.
struct ErrorCase {
    std::string what;
    int status;
    std::string body;
    nlohmann::json headers;
    ProviderError::Code code;
    std::string text;
    std::optional<double> retryAfter = std::nullopt;
};

// Each case answered by the fake through `errorFor`, and the error compared whole.
inline void expectErrors(const std::vector<ErrorCase>& cases, const std::function<ProviderError(const ErrorCase&)>& errorFor) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = errorFor(c);
        EXPECT_EQ(e.code(), c.code) << toString(e.code());
        EXPECT_EQ(std::string(e.what()), c.text);
        EXPECT_EQ(e.retryAfter(), c.retryAfter);
    }
}

// Tests against the drive fake, reset before each.
class FakeDrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = testing::FakeDrives::shared();
        VORNHALE_REQUIRE_PEER(fake, "python3 for the drive fake");
        fake->reset();
        tokenURL = fake->origin("microsoft_login") + "/common/oauth2/v2.0/token";
    }
    testing::FakeDrives* fake = nullptr;
    std::string tokenURL;
};

// Tests of one drive storage against the fake, which starts empty for each; `World` makes
// the storage and sees the fake's drive.
template <typename World> class DriveProviderTest : public FakeDrivesTest {
protected:
    using Provider = typename decltype(std::declval<World>().make())::element_type;

    void SetUp() override {
        FakeDrivesTest::SetUp();
        if (!fake) return;
        world.begin();
        provider = world.make();
    }
    std::filesystem::path localFile(const std::string& content) {
        auto path = dir.path() / ("local-" + std::to_string(++files));
        files::writeFileAtomic(path, Bytes(content.begin(), content.end()));
        return path;
    }
    // Uploads the content under the key; answers the ref.
    std::string upload(const std::string& key, const std::string& content) { return upload(*provider, key, content); }
    std::string upload(Provider& to, const std::string& key, const std::string& content) {
        return to.upload(key, localFile(content), static_cast<std::int64_t>(content.size()), nullptr).value();
    }
    static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    World world;
    std::shared_ptr<Provider> provider;
    testing::TempDir dir{"vornhale-drive"};
    int files = 0;
};

} // namespace vornhale::drives
