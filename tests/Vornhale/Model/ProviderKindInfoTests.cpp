/*
 * Checks the table that describes the kinds of storage and the registration of the factories that
 * make them. The table is compared with literal copies of its order, texts, field flags, billing
 * and sign-in, so a changed wording or a moved field fails here. The registration test works on
 * the process-wide registry: it first plants factories that can be recognised by the error they
 * throw, registers the application's own twice, and then asks which factory answers. The access
 * directory and the container override are put back at its end.
 */
#include <gtest/gtest.h>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/ProviderKindInfo.hpp"
#include "core/config/VornhalePaths.hpp"
#include "storage-drives/GoogleDriveProvider.hpp"
#include "storage-drives/OneDriveProvider.hpp"
#include "storage/FolderAccess.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage/ProviderRegistry.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;

namespace {

std::vector<std::string> keys(const ProviderKindInfo& info) {
    std::vector<std::string> found;
    for (const auto& field : info.fields) found.push_back(field.key);
    return found;
}

// The ids are compared as one list, so an added, missing or moved kind fails as well as a renamed
// one.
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
    // The keys are given in the order of the form, and the secrets are the keys among them whose
    // field is marked secret, in that same order. The two drive kinds have no fields at all
    // because they use a sign-in instead.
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
    // The fields here are taken by position: the local folder's single row, the private key at
    // index 5 of the SSH server and the bucket at index 2 of S3. The test's table above has just
    // established these positions.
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

TEST(ProviderKindInfo, EveryRowOfTheFormsAsTheViewsReadIt) {
    // The index is the field's place in its form, so a row checks both what the field says and
    // where it stands.
    struct Row {
        ProviderKind kind;
        std::size_t index;
        ProviderKindInfo::Field field;
    };
    using F = ProviderKindInfo::Field;
    // The values are positional: key, label, placeholder and help, then the flags for secret,
    // optional, multiline and folder. The endpoint's false, true, false, false thus reads as not
    // secret and optional. S3's index 2, the bucket, has no row here; the test before this one
    // looks at it. The two drives have no rows because they have no fields.
    const Row rows[] = {
        {ProviderKind::s3, 0,
         F{"endpoint", "Endpoint", "https://<account-id>.r2.cloudflarestorage.com", "Leave empty for Amazon S3.", false,
           true, false, false}},
        {ProviderKind::s3, 1, F{"region", "Region", "us-east-1", "Use auto for Cloudflare R2.", false, true, false, false}},
        {ProviderKind::s3, 3, F{"prefix", "Folder in bucket", "vornhale", "", false, true, false, false}},
        {ProviderKind::s3, 4, F{"accessKeyID", "Access key ID", "", "", true, false, false, false}},
        {ProviderKind::s3, 5, F{"secretAccessKey", "Secret access key", "", "", true, false, false, false}},
        {ProviderKind::webdav, 0,
         F{"url", "Address", "https://cloud.example.com/remote.php/dav/files/me/Vornhale", "", false, false, false, false}},
        {ProviderKind::webdav, 1, F{"username", "User name", "", "", false, true, false, false}},
        {ProviderKind::webdav, 2, F{"password", "Password", "", "", true, true, false, false}},
        {ProviderKind::sftp, 0, F{"host", "Host", "nas.local", "", false, false, false, false}},
        {ProviderKind::sftp, 1, F{"port", "Port", "22", "", false, true, false, false}},
        {ProviderKind::sftp, 2, F{"username", "User name", "root", "", false, true, false, false}},
        {ProviderKind::sftp, 3,
         F{"path", "Folder on server", "~/vornhale", "Relative to your home folder unless it starts with /.", false, true,
           false, false}},
        {ProviderKind::sftp, 4, F{"password", "Password", "", "", true, true, false, false}},
        {ProviderKind::sftp, 5,
         F{"privateKey", "Private key", "", "A key file such as ~/.ssh/id_ed25519.", true, true, true, false}},
        {ProviderKind::sftp, 6, F{"passphrase", "Key passphrase", "", "", true, true, false, false}},
        {ProviderKind::localFolder, 0,
         F{"path", "Folder", "/Volumes/Archive/Vornhale", "Files are stored inside it, under names of Vornhale's own.",
           false, false, false, true}},
    };
    for (const Row& row : rows) {
        const auto info = ProviderKindInfo::info(row.kind);
        SCOPED_TRACE(info.id() + "." + row.field.key);
        // A form that became too short ends the test here, before the index below could read past
        // its end.
        ASSERT_GT(info.fields.size(), row.index);
        EXPECT_EQ(info.fields[row.index], row.field);
    }
    // Only the folder chooser's row is a folder.
    for (const auto& info : ProviderKindInfo::all())
        for (const auto& field : info.fields) EXPECT_EQ(field.isFolder, info.kind == ProviderKind::localFolder);

    struct Kind {
        ProviderKind kind;
        std::string title;
        std::string summary;
        std::string symbol;
    };
    const Kind kinds[] = {
        {ProviderKind::googleDrive, "Google Drive", "Your Google account's storage, including Google One.", "triangle"},
        {ProviderKind::oneDrive, "OneDrive", "Personal or work OneDrive, including Microsoft 365.", "cloud"},
        {ProviderKind::s3, "S3-compatible", "Amazon S3, Cloudflare R2, Backblaze B2, MinIO and others.", "shippingbox"},
        {ProviderKind::webdav, "WebDAV", "Nextcloud, a NAS, or any WebDAV server.", "server.rack"},
        {ProviderKind::sftp, "SSH server", "Any server you can reach over SSH, through SFTP.", "terminal"},
        {ProviderKind::localFolder, "Folder or disk", "A folder on an external disk, another volume or a mounted share.",
         "externaldrive"},
    };
    for (const Kind& kind : kinds) {
        const auto info = ProviderKindInfo::info(kind.kind);
        SCOPED_TRACE(info.id());
        // The kind is compared besides the texts because a lookup without an entry falls back to
        // the local folder. A kind dropped from the table would come back with localFolder here.
        EXPECT_EQ(info.kind, kind.kind);
        EXPECT_EQ(info.title, kind.title);
        EXPECT_EQ(info.summary, kind.summary);
        EXPECT_EQ(info.symbol, kind.symbol);
    }
}

TEST(ProviderKindInfo, AKindWithoutAnEntryGetsTheFolderOrDisk) {
    // The number 97 belongs to no entry of the table. The lookup then answers with the last entry
    // instead of failing, so the folder or disk has to stay last for the comparison with back() to
    // hold.
    const auto info = ProviderKindInfo::info(static_cast<ProviderKind>(97));
    EXPECT_EQ(info.title, "Folder or disk");
    EXPECT_EQ(info.id(), "localFolder");
    EXPECT_EQ(info, ProviderKindInfo::all().back());
}

// A factory that tells which one made the storage, by the error it throws.
ProviderFactory marker(std::string word) {
    // The word is captured by value because the returned factory lives on in the registry after
    // marker has returned.
    return [word](const ProviderConfig&, std::shared_ptr<SecretStore>) -> std::shared_ptr<StorageProvider> {
        throw std::runtime_error(word);
    };
}

// Tells which factory the registry holds for a kind by trying to make a storage with it. The
// answer is a short name for the type that was made, or the text of the exception, which is the
// marker's word for a planted factory. Of the kinds asked for here, the path setting matters to
// the local folder.
std::string madeBy(ProviderKind kind) {
    ProviderConfig config;
    config.id = "S";
    config.kind = kind;
    config.name = "S";
    config.settings = {{"path", "/nowhere"}};
    try {
        // The secret store is a new and empty one, so a drive that wants a sign-in may refuse; its
        // message is then the result and still shows that the drive's own code ran.
        const auto made = ProviderRegistry::shared().makeProvider(config, std::make_shared<MemorySecretStore>());
        if (std::dynamic_pointer_cast<drives::GoogleDriveProvider>(made)) return "google";
        if (std::dynamic_pointer_cast<drives::OneDriveProvider>(made)) return "onedrive";
        if (std::dynamic_pointer_cast<LocalFolderProvider>(made)) return "local";
        return "other";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ProviderKindInfo, RegisteringTwiceLeavesOneFactoryPerKindAndTheSameAccessDirectory) {
    vornhale::testing::TempDir dir("vornhale-register");
    // The override has to come before registerProviders, which derives the access directory from
    // the container: with it, the directory is "Access" inside this test's temporary one. The
    // previous directory is remembered first, while it is still unchanged.
    VornhalePaths::setContainerOverride(dir.path());
    const auto previous = FolderAccess::directory();
    ProviderRegistry& registry = ProviderRegistry::shared();
    // Three recognisable factories are in place before the application registers its own. Where
    // one was replaced its word can no longer come back; where it was left alone, madeBy returns
    // the word.
    registry.registerFactory(ProviderKind::googleDrive, marker("earlier google"));
    registry.registerFactory(ProviderKind::oneDrive, marker("earlier onedrive"));
    registry.registerFactory(ProviderKind::localFolder, marker("earlier local"));

    AppModel::registerProviders();
    const auto first = FolderAccess::directory();
    // The second call must neither fail nor move the access directory.
    AppModel::registerProviders();
    EXPECT_EQ(FolderAccess::directory(), first);
    EXPECT_EQ(first, dir.path() / "Access");
    // The drives' factories replaced the earlier ones, once each; the built-in kind is not
    // registered here.
    for (const ProviderKind kind : {ProviderKind::googleDrive, ProviderKind::oneDrive}) {
        const std::string made = madeBy(kind);
        SCOPED_TRACE(made);
        // The drive's own storage, or its own refusal without a sign-in.
        EXPECT_TRUE(made == "google" || made == "onedrive" || made.rfind("Sign in to ", 0) == 0);
    }
    EXPECT_EQ(madeBy(ProviderKind::localFolder), "earlier local");

    // The planted local factory throws on each use and would stay in the shared registry after
    // this test. A working one takes its place, which also shows that the latest registration
    // wins.
    registry.registerFactory(ProviderKind::localFolder,
                             [](const ProviderConfig& config, std::shared_ptr<SecretStore>) -> std::shared_ptr<StorageProvider> {
                                 return std::make_shared<LocalFolderProvider>(config);
                             });
    EXPECT_EQ(madeBy(ProviderKind::localFolder), "local");
    // Both settings are process-wide and point into the temporary directory, which goes away when
    // the test ends.
    FolderAccess::setDirectory(previous);
    VornhalePaths::setContainerOverride(std::nullopt);
}

} // namespace
