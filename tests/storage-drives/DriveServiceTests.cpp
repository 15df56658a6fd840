/*
 * Checks three small parts of the drive storages without a drive or the fake: the names of the
 * services, the addresses they are reached at, and the reading of JSON replies. The address tests
 * start from the public endpoints and put other origins in their place, with lists that must be
 * taken and lists that must be refused. The reply test sends text through a from_json of its own
 * and expects any failure to come out as a ProviderError.
 */
#include "storage-drives/DriveService.hpp"

#include <gtest/gtest.h>

#include "storage-drives/DecodeReply.hpp"
#include "storage-drives/DriveEnvironment.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale::drives {
namespace {

TEST(DriveService, NamesKindsAndTexts) {
    EXPECT_EQ(allDriveServices[0], DriveService::googleDrive);
    EXPECT_EQ(allDriveServices[1], DriveService::oneDrive);
    // A service whose text does not lead back to it is caught here.
    for (auto service : allDriveServices) EXPECT_EQ(driveServiceFromString(toString(service)), service);
    EXPECT_FALSE(driveServiceFromString("GoogleDrive"));
    EXPECT_FALSE(driveServiceFromString(""));
    EXPECT_EQ(kindOf(DriveService::oneDrive), ProviderKind::oneDrive);
    EXPECT_EQ(displayName(DriveService::googleDrive), "Google Drive");
    EXPECT_EQ(displayName(DriveService::oneDrive), "OneDrive");
}

TEST(DriveEnvironment, OriginsReplaceTheHostsAndKeepThePaths) {
    // The origins stand for authorization, token and API in that order, and more than one space
    // may part them. Plain http passes here for loopback hosts, while https may name another host.
    auto local = DriveEnvironment::withOrigins(DriveEnvironment::publicOneDrive(),
                                               "http://127.0.0.1:4001  http://localhost:4002 https://graph.example:8443");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->authorizationURL, "http://127.0.0.1:4001/common/oauth2/v2.0/authorize");
    EXPECT_EQ(local->tokenURL, "http://localhost:4002/common/oauth2/v2.0/token");
    EXPECT_EQ(local->apiBaseURL, "https://graph.example:8443/v1.0");
    // An IPv6 loopback address in brackets is taken too. The Google API address has no path, so
    // its origin is all that remains.
    auto google = DriveEnvironment::withOrigins(DriveEnvironment::publicGoogleDrive(), "http://[::1]:1 http://127.0.0.1:2 http://127.0.0.1:3");
    ASSERT_TRUE(google);
    EXPECT_EQ(google->apiBaseURL, "http://127.0.0.1:3");
    EXPECT_EQ(google->tokenURL, "http://127.0.0.1:2/token");
    // Refused are a wrong count (none, two or four), plain http to a host that is not loopback,
    // another scheme, a path or query, a port above 65535, and a name that merely begins with
    // 127.0.0.1.
    for (const char* refused : {"", "http://127.0.0.1:1 http://127.0.0.1:2", "http://127.0.0.1:1 http://127.0.0.1:2 http://evil.example:3",
                                "ftp://127.0.0.1:1 http://127.0.0.1:2 http://127.0.0.1:3",
                                "http://127.0.0.1:1/path http://127.0.0.1:2 http://127.0.0.1:3",
                                "http://127.0.0.1:1?q http://127.0.0.1:2 http://127.0.0.1:3",
                                "http://127.0.0.1:99999 http://127.0.0.1:2 http://127.0.0.1:3",
                                "http://127.0.0.1.evil.example:1 http://127.0.0.1:2 http://127.0.0.1:3",
                                "http://a:1 http://b:2 http://c:3 http://d:4"})
        EXPECT_FALSE(DriveEnvironment::withOrigins(DriveEnvironment::publicOneDrive(), refused)) << refused;
}

TEST(DriveEnvironment, ThePublicEndpointsUseTheFixedPaths) {
    auto google = DriveEnvironment::publicGoogleDrive();
    EXPECT_TRUE(google.authorizationURL.ends_with("/o/oauth2/v2/auth"));
    EXPECT_TRUE(google.tokenURL.ends_with("/token"));
    auto microsoft = DriveEnvironment::publicOneDrive();
    EXPECT_TRUE(microsoft.tokenURL.ends_with("/common/oauth2/v2.0/token"));
    EXPECT_TRUE(microsoft.apiBaseURL.ends_with("/v1.0"));
    for (const auto* env : {&google, &microsoft})
        for (const auto& url : {env->authorizationURL, env->tokenURL, env->apiBaseURL}) EXPECT_TRUE(url.starts_with("https://"));
}

struct Item {
    std::string id;
};
// Found through the namespace of Item, so it has to stay beside it. A missing id or one that is no
// string throws, while other keys are ignored.
void from_json(const nlohmann::json& j, Item& item) { j.at("id").get_to(item.id); }

TEST(DecodeReply, ReadsWhatTheTypeReadsAndNamesTheStatusOtherwise) {
    std::string good = R"({"id":"x","extra":1})";
    EXPECT_EQ(decodeReply<Item>(Bytes(good.begin(), good.end()), 200).id, "x");
    // One text for each way to fail: no JSON at all, a missing key and a value of the wrong type.
    // All give the same message, which names the status even when it is 200.
    for (std::string bad : {"not json", R"({"name":"x"})", R"({"id":5})"}) {
        try {
            decodeReply<Item>(Bytes(bad.begin(), bad.end()), 200);
            ADD_FAILURE() << bad;
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.description(), "The service sent a reply that could not be understood (HTTP 200).");
        }
    }
}

} // namespace
} // namespace vornhale::drives
