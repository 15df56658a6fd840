#include <gtest/gtest.h>

#include "Vornhale/Model/ProviderKindInfo.hpp"

using namespace vornhale;

namespace {

std::vector<std::string> keys(const ProviderKindInfo& info) {
    std::vector<std::string> found;
    for (const auto& field : info.fields) found.push_back(field.key);
    return found;
}

TEST(ProviderKindInfo, ListsTheSixKindsInPickerOrder) {
    std::vector<std::string> ids;
    for (const auto& info : ProviderKindInfo::all()) ids.push_back(info.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"googleDrive", "oneDrive", "s3", "webdav", "sftp", "localFolder"}));
    EXPECT_EQ(ProviderKindInfo::info(ProviderKind::webdav).title, "WebDAV");
    EXPECT_EQ(ProviderKindInfo::info(ProviderKind::sftp).title, "SSH server");
    EXPECT_EQ(ProviderKindInfo::info(ProviderKind::localFolder).summary,
              "A folder on an external disk, another volume or a mounted share.");
}

TEST(ProviderKindInfo, FieldsFlagsBillingAndSignIn) {
    struct Case {
        ProviderKind kind;
        std::vector<std::string> keys;
        std::vector<std::string> secrets;
        ProviderBilling billing;
        bool signIn;
    };
    const Case cases[] = {
        {ProviderKind::googleDrive, {}, {}, ProviderBilling::included, true},
        {ProviderKind::oneDrive, {}, {}, ProviderBilling::included, true},
        {ProviderKind::s3,
         {"endpoint", "region", "bucket", "prefix", "accessKeyID", "secretAccessKey"},
         {"accessKeyID", "secretAccessKey"},
         ProviderBilling::metered,
         false},
        {ProviderKind::webdav, {"url", "username", "password"}, {"password"}, ProviderBilling::included, false},
        {ProviderKind::sftp,
         {"host", "port", "username", "path", "password", "privateKey", "passphrase"},
         {"password", "privateKey", "passphrase"},
         ProviderBilling::included,
         false},
        {ProviderKind::localFolder, {"path"}, {}, ProviderBilling::included, false},
    };
    for (const auto& c : cases) {
        const auto info = ProviderKindInfo::info(c.kind);
        SCOPED_TRACE(info.id());
        EXPECT_EQ(keys(info), c.keys);
        std::vector<std::string> secrets;
        for (const auto& field : info.fields)
            if (field.isSecret) secrets.push_back(field.key);
        EXPECT_EQ(secrets, c.secrets);
        EXPECT_EQ(info.defaultBilling, c.billing);
        EXPECT_EQ(info.usesSignIn, c.signIn);
    }
    const auto folder = ProviderKindInfo::info(ProviderKind::localFolder).fields.front();
    EXPECT_TRUE(folder.isFolder);
    EXPECT_FALSE(folder.isOptional);
    const auto key = ProviderKindInfo::info(ProviderKind::sftp).fields[5];
    EXPECT_TRUE(key.isMultiline);
    EXPECT_EQ(key.help, "A key file such as ~/.ssh/id_ed25519.");
    const auto bucket = ProviderKindInfo::info(ProviderKind::s3).fields[2];
    EXPECT_FALSE(bucket.isOptional);
    EXPECT_EQ(bucket.placeholder, "my-bucket");
}

} // namespace
