/*
 * Holds one constant table that describes every storage kind offered, and looks entries up in it.
 * catalogue() writes the table out with the help of two small field builders, all() keeps the
 * single built copy, and info() searches that copy by kind. The order of the entries carries
 * meaning: it is the order all() hands out, and the last entry doubles as the answer for a kind
 * that has none.
 */
#include "Vornhale/Model/ProviderKindInfo.hpp"

#include <algorithm>

namespace vornhale {

namespace {

using Field = ProviderKindInfo::Field;

// Makes a field whose text is not secret, single-line and not a folder choice. A field is required
// unless the last argument says otherwise: the port entry passes true there and shows 22 as its
// placeholder.
Field plain(std::string key, std::string label, std::string placeholder = {}, std::string help = {},
            bool optional = false) {
    return Field{std::move(key), std::move(label), std::move(placeholder), std::move(help), false, optional, false, false};
}

// Makes a secret field, which has no placeholder. Whether it is optional has no default, so each
// call must decide: the S3 keys are required, while the WebDAV and SSH passwords may be left out.
Field secret(std::string key, std::string label, bool optional, std::string help = {}, bool multiline = false) {
    return Field{std::move(key), std::move(label), {}, std::move(help), true, optional, multiline, false};
}

// Values are given by position, so they must follow the member order of ProviderKindInfo and
// Field. The two kinds that sign in have an empty field list and end in true. The folder entry
// writes its Field out in full because neither builder can set isFolder, and it must stay last for
// info().
std::vector<ProviderKindInfo> catalogue() {
    return {
        {ProviderKind::googleDrive, "Google Drive", "Your Google account's storage, including Google One.", "triangle",
         {}, ProviderBilling::included, true},
        {ProviderKind::oneDrive, "OneDrive", "Personal or work OneDrive, including Microsoft 365.", "cloud", {},
         ProviderBilling::included, true},
        {ProviderKind::s3,
         "S3-compatible",
         "Amazon S3, Cloudflare R2, Backblaze B2, MinIO and others.",
         "shippingbox",
         {plain("endpoint", "Endpoint", "https://<account-id>.r2.cloudflarestorage.com", "Leave empty for Amazon S3.", true),
          plain("region", "Region", "us-east-1", "Use auto for Cloudflare R2.", true),
          plain("bucket", "Bucket", "my-bucket"), plain("prefix", "Folder in bucket", "vornhale", {}, true),
          secret("accessKeyID", "Access key ID", false), secret("secretAccessKey", "Secret access key", false)},
         ProviderBilling::metered,
         false},
        {ProviderKind::webdav,
         "WebDAV",
         "Nextcloud, a NAS, or any WebDAV server.",
         "server.rack",
         {plain("url", "Address", "https://cloud.example.com/remote.php/dav/files/me/Vornhale"),
          plain("username", "User name", {}, {}, true), secret("password", "Password", true)},
         ProviderBilling::included,
         false},
        {ProviderKind::sftp,
         "SSH server",
         "Any server you can reach over SSH, through SFTP.",
         "terminal",
         {plain("host", "Host", "nas.local"), plain("port", "Port", "22", {}, true),
          plain("username", "User name", "root", {}, true),
          plain("path", "Folder on server", "~/vornhale", "Relative to your home folder unless it starts with /.", true),
          secret("password", "Password", true),
          secret("privateKey", "Private key", true, "A key file such as ~/.ssh/id_ed25519.", true),
          secret("passphrase", "Key passphrase", true)},
         ProviderBilling::included,
         false},
        {ProviderKind::localFolder,
         "Folder or disk",
         "A folder on an external disk, another volume or a mounted share.",
         "externaldrive",
         {Field{"path", "Folder", "/Volumes/Archive/Vornhale",
                "Files are stored inside it, under names of Vornhale's own.", false, false, false, true}},
         ProviderBilling::included,
         false},
    };
}

} // namespace

std::string ProviderKindInfo::id() const { return toString(kind); }

const std::vector<ProviderKindInfo>& ProviderKindInfo::all() {
    static const std::vector<ProviderKindInfo> entries = catalogue();
    return entries;
}

ProviderKindInfo ProviderKindInfo::info(ProviderKind kind) {
    const auto& entries = all();
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const ProviderKindInfo& e) { return e.kind == kind; });
    // Returns a copy, so the caller may change it without touching the table. back() needs a table
    // that is not empty.
    return found == entries.end() ? entries.back() : *found;
}

} // namespace vornhale
