// The storage form's rules on its own state: pasted SSH commands, the settings and secrets a
// form makes, its names, rows, completeness and the SSH key line.
#include <QString>

#include <gtest/gtest.h>

#include "Vornhale/Views/PastedCommand.hpp"
#include "Vornhale/Views/StorageFormState.hpp"

using namespace vornhale;
using namespace vornhale::views;

namespace {

using Values = std::map<std::string, std::string>;

StorageFormState adding(ProviderKind kind) {
    StorageFormState state;
    state.info = ProviderKindInfo::info(kind);
    return state;
}

StorageFormState editing(ProviderKind kind, Values settings, const std::string& id = "S-1") {
    StorageFormState state = adding(kind);
    ProviderConfig config;
    config.id = id;
    config.kind = kind;
    config.name = "Stored";
    config.settings = std::move(settings);
    state.editing = ProviderEntry(config, ProviderBilling::included);
    state.values = state.editing->config.settings;
    return state;
}

const ProviderKindInfo::Field& field(const StorageFormState& state, const std::string& key) {
    for (const auto& f : state.info.fields)
        if (f.key == key) return f;
    throw std::runtime_error("no field " + key);
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PastedCommand, ReadsCommandsAddressesAndPlainDestinations) {
    struct Case {
        std::string text;
        Values before;
        Values after;
    };
    const Values empty;
    const std::vector<Case> cases = {
        {"ssh -p 2222 admin@fileserver", {{"path", "/srv"}},
         {{"host", "fileserver"}, {"username", "admin"}, {"port", "2222"}, {"path", "/srv"}}},
        {"sftp -P 2200 -i ~/.ssh/id_ed25519 admin@fileserver", empty,
         {{"host", "fileserver"}, {"username", "admin"}, {"port", "2200"}}},
        {"ssh -p 2222", empty, {{"port", "2222"}}},
        {"ssh -p", {{"host", "x"}}, {{"host", "x"}}},
        {"sftp://admin@fileserver:2200/~/backup", empty,
         {{"host", "fileserver"}, {"username", "admin"}, {"port", "2200"}, {"path", "~/backup"}}},
        {"sftp://admin@fileserver:2200/~/backup", {{"path", "~/vornhale"}},
         {{"host", "fileserver"}, {"username", "admin"}, {"port", "2200"}, {"path", "~/backup"}}},
        {"sftp://admin@fileserver:2200/~/backup", {{"path", "/srv/data"}},
         {{"host", "fileserver"}, {"username", "admin"}, {"port", "2200"}, {"path", "/srv/data"}}},
        {"sftp://fileserver/", empty, {{"host", "fileserver"}}},
        {"sftp://fileserver/srv/data", empty, {{"host", "fileserver"}, {"path", "/srv/data"}}},
        {"sftp://fileserver/my%20files", empty, {{"host", "fileserver"}, {"path", "/my files"}}},
        {"sftp://admin@[2001:db8::1]:2200", empty, {{"host", "2001:db8::1"}, {"username", "admin"}, {"port", "2200"}}},
        {"admin@fileserver:22", empty, {{"host", "fileserver"}, {"username", "admin"}, {"port", "22"}}},
        {"admin@fileserver:+22", empty, {{"host", "fileserver"}, {"username", "admin"}, {"port", "+22"}}},
        {"admin@fileserver:0", empty, {{"host", "fileserver:0"}, {"username", "admin"}}},
        {"admin@fileserver:70000", empty, {{"host", "fileserver:70000"}, {"username", "admin"}}},
        {"admin@fileserver:-22", empty, {{"host", "fileserver:-22"}, {"username", "admin"}}},
        {"admin@fileserver:/srv", empty, {{"host", "fileserver:/srv"}, {"username", "admin"}}},
        {"a@b@fileserver", empty, {{"host", "fileserver"}, {"username", "a@b"}}},
        {"@fileserver", {{"username", "kept"}}, {{"host", "fileserver"}, {"username", "kept"}}},
        {"admin@", empty, {{"host", ""}, {"username", "admin"}}},
        {"admin@2001:db8::1", empty, {{"host", "2001:db8::1"}, {"username", "admin"}}},
        {"fileserver:2222", empty, {{"host", "fileserver"}, {"port", "2222"}}},
        {"fileserver", {{"host", "fileserver"}}, {{"host", "fileserver"}}},
        {"2001:db8::1", {{"host", "2001:db8::1"}}, {{"host", "2001:db8::1"}}},
        {"[2001:db8::1]", {{"host", "[2001:db8::1]"}}, {{"host", "[2001:db8::1]"}}},
        {"  SSH admin@fileserver", empty, {{"host", "fileserver"}, {"username", "SSH admin"}}},
        {"\u00a0ssh\u2003-p 2222 admin@fileserver\n", empty, {{"host", "fileserver"}, {"username", "ssh\u2003-p 2222 admin"}}},
        {"ssh   admin@fileserver   -v", empty, {{"host", "fileserver"}, {"username", "admin"}}},
        {"sftp://", empty, {{"host", "sftp://"}}},
        {"ftp://[bad host/x", empty, {{"host", "ftp://[bad host/x"}}},
    };
    for (const auto& c : cases) {
        Values values = c.before;
        readPastedCommand(values, c.text);
        EXPECT_EQ(values, c.after) << c.text;
    }
}

TEST(PastedCommand, TypingAHostByCharacterReadsNothingWhilePastingReadsIt) {
    StorageFormState typed = adding(ProviderKind::sftp);
    const std::string text = "admin@fileserver:2222";
    std::string sofar;
    for (const char c : text) {
        sofar += c;
        typed.setValue(field(typed, "host"), sofar);
    }
    EXPECT_EQ(typed.values, (Values{{"host", text}}));

    StorageFormState pasted = adding(ProviderKind::sftp);
    pasted.setValue(field(pasted, "host"), text);
    EXPECT_EQ(pasted.values, (Values{{"host", "fileserver"}, {"username", "admin"}, {"port", "2222"}}));

    // A deletion reads too; a bare name stays as it is.
    pasted.setValue(field(pasted, "host"), "fileserve");
    EXPECT_EQ(pasted.value("host"), "fileserve");

    // A character beyond one byte still counts as one.
    StorageFormState wide = adding(ProviderKind::sftp);
    wide.setValue(field(wide, "host"), "a@b:2");
    wide.values["host"] = "a@b:2";
    wide.setValue(field(wide, "host"), "a@b:2\u00e9");
    EXPECT_EQ(wide.value("host"), "a@b:2\u00e9");

    // Another field, or the Host of another kind, is stored as pasted.
    StorageFormState other = adding(ProviderKind::sftp);
    other.setValue(field(other, "username"), text);
    EXPECT_EQ(other.values, (Values{{"username", text}}));
    StorageFormState webdav = adding(ProviderKind::webdav);
    webdav.setValue(field(webdav, "url"), text);
    EXPECT_EQ(webdav.values, (Values{{"url", text}}));
}

TEST(StorageFormState, RowsAndOptionalLabels) {
    const auto labels = [](ProviderKind kind, bool plainOnly, bool showsOptional) {
        std::vector<StorageFormState::Field> fields;
        for (const auto& f : ProviderKindInfo::info(kind).fields)
            if (!plainOnly || !f.isSecret) fields.push_back(f);
        std::vector<std::vector<std::string>> rows;
        for (const auto& row : StorageFormState::fieldRows(fields)) {
            rows.emplace_back();
            for (const auto& f : row) rows.back().push_back(StorageFormState::label(f, showsOptional));
        }
        return rows;
    };
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(labels(ProviderKind::s3, false, true),
              (Rows{{"Endpoint (optional)"}, {"Region (optional)", "Bucket"}, {"Folder in bucket (optional)", "Access key ID"},
                    {"Secret access key"}}));
    EXPECT_EQ(labels(ProviderKind::webdav, false, true), (Rows{{"Address"}, {"User name (optional)", "Password (optional)"}}));
    EXPECT_EQ(labels(ProviderKind::sftp, true, false), (Rows{{"Host", "Port"}, {"User name", "Folder on server"}}));
    EXPECT_EQ(labels(ProviderKind::localFolder, false, true), (Rows{{"Folder"}}));
}

TEST(StorageFormState, StepTexts) {
    StorageFormState state = adding(ProviderKind::s3);
    EXPECT_EQ(state.stepText(), "Connecting\u2026 (1 of 4)");
    const std::vector<std::pair<ProviderProber::Step, std::string>> expected = {
        {ProviderProber::Step::connecting, "Connecting\u2026 (1 of 4)"},
        {ProviderProber::Step::measuringUpload, "Storing a test file\u2026 (2 of 4)"},
        {ProviderProber::Step::measuringDownload, "Reading it back\u2026 (3 of 4)"},
        {ProviderProber::Step::cleaningUp, "Removing it\u2026 (4 of 4)"},
    };
    for (const auto& [step, text] : expected) {
        state.testStep = step;
        EXPECT_EQ(state.stepText(), text);
    }
}

TEST(StorageFormState, ANewSSHServerWithOnlyAHost) {
    StorageFormState state = adding(ProviderKind::sftp);
    state.vornhaleKey = SSHKeyPair::generate("vornhale@test");
    state.values["host"] = " fileserver ";
    const auto made = state.makeConfiguration();
    EXPECT_EQ(made.config.settings, (Values{{"host", "fileserver"},
                                           {"username", "root"},
                                           {"path", "~/vornhale"},
                                           {"publicKey", state.vornhaleKey->publicKey}}));
    EXPECT_EQ(made.config.name, "fileserver");
    EXPECT_EQ(made.config.kind, ProviderKind::sftp);
    EXPECT_EQ(made.config.id.size(), 36u);
    EXPECT_EQ(made.config.id, QString::fromStdString(made.config.id).toUpper().toStdString());
    EXPECT_EQ(made.secrets, (Values{{"privateKey", state.vornhaleKey->privateKey}}));
    EXPECT_EQ(sorted(made.removing), (std::vector<std::string>{"passphrase", "password"}));
    EXPECT_NE(state.makeConfiguration().config.id, made.config.id) << "each new storage gets a new id";

    state.toggleLimit();
    EXPECT_EQ(state.makeConfiguration().config.settings.at("keyLimited"), "false");
}

TEST(StorageFormState, HostKeyStaysOnlyForTheSameServer) {
    struct Case {
        Values stored;
        Values typed;
        bool keeps;
    };
    const std::vector<Case> cases = {
        {{{"host", "h"}}, {{"host", "h"}, {"port", "22"}}, true},
        {{{"host", "h"}}, {{"host", "h"}}, true},
        {{{"host", "h"}, {"port", "22"}}, {{"host", "h"}, {"port", ""}}, true},
        {{{"host", "h"}}, {{"host", "h"}, {"port", "2222"}}, false},
        {{{"host", "h"}}, {{"host", "other"}}, false},
        {{}, {{"host", "h"}}, false},
    };
    for (const auto& c : cases) {
        Values stored = c.stored;
        stored["hostKey"] = "ssh-ed25519 AAAA";
        stored["publicKey"] = "ssh-ed25519 BBBB";
        StorageFormState state = editing(ProviderKind::sftp, stored);
        state.existingPublicKey = "ssh-ed25519 BBBB";
        state.initialSSHAuth = SSHAuthMethod::vornhaleKey;
        for (const auto& [key, value] : c.typed) state.values[key] = value;
        const auto settings = state.makeConfiguration().config.settings;
        EXPECT_EQ(settings.count("hostKey") == 1, c.keeps) << testing::PrintToString(c.typed);
        EXPECT_EQ(settings.at("publicKey"), "ssh-ed25519 BBBB");
    }
}

TEST(StorageFormState, SecretsBySignInMethod) {
    struct Case {
        const char* what;
        SSHAuthMethod initial;
        SSHAuthMethod chosen;
        Values typed;
        Values secrets;
        std::vector<std::string> removing;
    };
    const std::vector<Case> cases = {
        {"key to password", SSHAuthMethod::privateKey, SSHAuthMethod::password, {{"password", " pw "}},
         {{"password", "pw"}}, {"passphrase", "privateKey"}},
        {"a new key without a passphrase", SSHAuthMethod::password, SSHAuthMethod::privateKey,
         {{"privateKey", "KEY\n"}}, {{"privateKey", "KEY\n"}}, {"passphrase", "password"}},
        {"a new key with a passphrase", SSHAuthMethod::password, SSHAuthMethod::privateKey,
         {{"privateKey", "KEY\n"}, {"passphrase", "ph"}}, {{"privateKey", "KEY\n"}, {"passphrase", "ph"}}, {"password"}},
        {"the stored key kept", SSHAuthMethod::privateKey, SSHAuthMethod::privateKey, {}, {}, {"password"}},
        {"the stored password kept", SSHAuthMethod::password, SSHAuthMethod::password, {}, {}, {"passphrase", "privateKey"}},
    };
    for (const auto& c : cases) {
        StorageFormState state = editing(ProviderKind::sftp, {{"host", "h"}, {"publicKey", "old"}, {"keyLimited", "false"}});
        state.initialSSHAuth = c.initial;
        state.sshAuth = c.chosen;
        for (const auto& [key, value] : c.typed) state.values[key] = value;
        const auto made = state.makeConfiguration();
        EXPECT_EQ(made.secrets, c.secrets) << c.what;
        EXPECT_EQ(sorted(made.removing), c.removing) << c.what;
        EXPECT_EQ(made.config.settings.count("publicKey"), 0u) << c.what;
        EXPECT_EQ(made.config.settings.count("keyLimited"), 0u) << c.what;
        EXPECT_EQ(made.config.name, "Stored") << "the form never renames";
        EXPECT_EQ(made.config.id, "S-1");
    }
}

TEST(StorageFormState, OtherKindsWriteTrimmedSettingsAndOnlyTypedSecrets) {
    StorageFormState s3 = editing(ProviderKind::s3, {{"bucket", "b"}, {"region", "r"}, {"extra", "kept"}});
    auto made = s3.makeConfiguration();
    EXPECT_TRUE(made.secrets.empty());
    EXPECT_TRUE(made.removing.empty());
    EXPECT_EQ(made.config.settings, (Values{{"bucket", "b"}, {"region", "r"}, {"extra", "kept"}}));
    s3.values["secretAccessKey"] = " sk ";
    s3.values["region"] = "  ";
    made = s3.makeConfiguration();
    EXPECT_EQ(made.secrets, (Values{{"secretAccessKey", "sk"}}));
    EXPECT_EQ(made.config.settings, (Values{{"bucket", "b"}, {"extra", "kept"}}));

    StorageFormState webdav = editing(ProviderKind::webdav, {{"url", "https://h/"}, {"username", "me"}});
    webdav.values["username"] = "";
    EXPECT_EQ(webdav.makeConfiguration().config.settings, (Values{{"url", "https://h/"}}));
}

TEST(StorageFormState, APasswordInAnAddressNeverReachesTheSettings) {
    StorageFormState webdav = adding(ProviderKind::webdav);
    webdav.values["url"] = "https://me:s3cret@dav.example.com/remote.php/dav/files/me/";
    webdav.values["password"] = "s3cret";
    const auto made = webdav.makeConfiguration();
    EXPECT_EQ(made.config.settings.at("url"), "https://me@dav.example.com/remote.php/dav/files/me/");
    EXPECT_EQ(made.secrets, (Values{{"password", "s3cret"}}));
    EXPECT_EQ(made.config.name, "dav.example.com");

    StorageFormState s3 = adding(ProviderKind::s3);
    s3.values["endpoint"] = "https://key:hidden@s3.example.com";
    EXPECT_EQ(s3.makeConfiguration().config.settings.at("endpoint"), "https://key@s3.example.com");
}

TEST(StorageFormState, SuggestedNames) {
    struct Case {
        ProviderKind kind;
        Values values;
        std::string name;
    };
    const std::vector<Case> cases = {
        {ProviderKind::s3, {{"bucket", " photos "}}, "photos"},
        {ProviderKind::s3, {}, "S3-compatible"},
        {ProviderKind::localFolder, {{"path", "/Volumes/Archive/Backup"}}, "Backup"},
        {ProviderKind::localFolder, {{"path", "/Volumes/Archive/Backup/"}}, "Backup"},
        {ProviderKind::localFolder, {}, "Folder or disk"},
        {ProviderKind::webdav, {{"url", "nohost"}}, "WebDAV"},
        {ProviderKind::webdav, {{"url", "https://cloud.example.org/remote.php"}}, "cloud.example.org"},
        {ProviderKind::sftp, {{"host", "nas.local"}}, "nas.local"},
    };
    for (const auto& c : cases) {
        StorageFormState state = adding(c.kind);
        state.values = c.values;
        EXPECT_EQ(state.suggestedName(), c.name) << toString(c.kind);
    }
}

TEST(StorageFormState, Completeness) {
    StorageFormState s3 = adding(ProviderKind::s3);
    EXPECT_FALSE(s3.isComplete());
    s3.values = {{"bucket", "b"}, {"accessKeyID", "a"}, {"secretAccessKey", "s"}};
    EXPECT_TRUE(s3.isComplete()) << "endpoint, region and prefix may stay empty";
    StorageFormState editedS3 = editing(ProviderKind::s3, {{"bucket", "b"}});
    EXPECT_TRUE(editedS3.isComplete()) << "the stored keys stay";
    editedS3.values["bucket"] = " ";
    EXPECT_FALSE(editedS3.isComplete());
    EXPECT_TRUE(adding(ProviderKind::googleDrive).isComplete());

    StorageFormState ssh = adding(ProviderKind::sftp);
    ssh.values["host"] = "h";
    EXPECT_FALSE(ssh.isComplete()) << "no key loaded";
    ssh.vornhaleKey = SSHKeyPair::generate("c");
    EXPECT_TRUE(ssh.isComplete());
    ssh.sshAuth = SSHAuthMethod::password;
    EXPECT_FALSE(ssh.isComplete());
    ssh.values["password"] = "p";
    EXPECT_TRUE(ssh.isComplete());

    StorageFormState byPassword = editing(ProviderKind::sftp, {{"host", "h"}});
    EXPECT_FALSE(byPassword.prepareSSH(std::nullopt, false));
    EXPECT_EQ(byPassword.sshAuth, SSHAuthMethod::password);
    EXPECT_TRUE(byPassword.isComplete());
    EXPECT_TRUE(byPassword.keepsStoredSecret(field(byPassword, "password")));
    EXPECT_FALSE(byPassword.methodChanged(SSHAuthMethod::privateKey));
    EXPECT_FALSE(byPassword.isComplete()) << "a private key is needed now";
}

TEST(StorageFormState, KeepsStoredSecrets) {
    EXPECT_FALSE(adding(ProviderKind::webdav).keepsStoredSecret(field(adding(ProviderKind::webdav), "password")));
    const StorageFormState webdav = editing(ProviderKind::webdav, {});
    EXPECT_TRUE(webdav.keepsStoredSecret(field(webdav, "password")));
    EXPECT_FALSE(webdav.keepsStoredSecret(field(webdav, "url")));

    StorageFormState ssh = editing(ProviderKind::sftp, {{"host", "h"}});
    EXPECT_FALSE(ssh.prepareSSH(std::string("-----BEGIN KEY-----"), false));
    EXPECT_EQ(ssh.sshAuth, SSHAuthMethod::privateKey);
    EXPECT_TRUE(ssh.keepsStoredSecret(field(ssh, "privateKey")));
    EXPECT_TRUE(ssh.keepsStoredSecret(field(ssh, "passphrase")));
    ssh.values["privateKey"] = "new key";
    EXPECT_FALSE(ssh.keepsStoredSecret(field(ssh, "passphrase")));
    ssh.sshAuth = SSHAuthMethod::vornhaleKey;
    EXPECT_FALSE(ssh.keepsStoredSecret(field(ssh, "privateKey")));
}

TEST(StorageFormState, KeyLineLimitedCompatibleAndQuoted) {
    StorageFormState state = adding(ProviderKind::sftp);
    EXPECT_EQ(state.keyLine(), "");
    EXPECT_EQ(state.installCommand(), "");
    state.vornhaleKey = SSHKeyPair{"private", "  ssh-ed25519 AAAAC3 it's-me  \n"};
    EXPECT_EQ(state.keyLine(), "restrict,command=\"internal-sftp\" ssh-ed25519 AAAAC3 it's-me");
    EXPECT_EQ(state.installCommand(),
              "mkdir -p ~/.ssh && chmod 700 ~/.ssh && printf '\\n%s\\n' 'restrict,command=\"internal-sftp\" "
              "ssh-ed25519 AAAAC3 it'\\''s-me' >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys");
    state.copied = CopiedItem::key;
    state.toggleLimit();
    EXPECT_FALSE(state.copied);
    EXPECT_EQ(state.keyLine(), "ssh-ed25519 AAAAC3 it's-me");
}

TEST(StorageFormState, APublicKeyWithAnInnerLineBreakGivesNoLine) {
    for (const std::string key : {"ssh-ed25519 AAAA\nssh-ed25519 BBBB", "ssh-ed25519 AAAA\rx", "ssh-ed25519 AAAA\tx"}) {
        StorageFormState state = adding(ProviderKind::sftp);
        state.values["host"] = "h";
        state.vornhaleKey = SSHKeyPair{"private", key};
        EXPECT_EQ(state.keyLine(), "") << key;
        EXPECT_EQ(state.installCommand(), "") << key;
        EXPECT_FALSE(state.isComplete()) << key;
        EXPECT_EQ(state.makeConfiguration().config.settings.count("publicKey"), 0u) << key;
    }
    // A stored key line of two lines is not taken as the storage's key: this machine's is loaded.
    StorageFormState edited = editing(ProviderKind::sftp, {{"host", "h"}, {"publicKey", "ssh-ed25519 A\nB"}});
    EXPECT_TRUE(edited.prepareSSH(SSHKeyPair::generate("c").privateKey, false));
    EXPECT_FALSE(edited.existingPublicKey);
}

TEST(StorageFormState, PreparingAnEditedSSHServer) {
    const SSHKeyPair stored = SSHKeyPair::generate("stored");
    struct Case {
        const char* what;
        Values settings;
        std::optional<std::string> privateKey;
        bool demo;
        bool loads;
        SSHAuthMethod method;
        bool limited;
        bool existing;
    };
    const std::vector<Case> cases = {
        {"own key, limited", {{"publicKey", stored.publicKey}}, stored.privateKey, false, false,
         SSHAuthMethod::vornhaleKey, true, true},
        {"own key, compatible", {{"publicKey", stored.publicKey}, {"keyLimited", "false"}}, stored.privateKey, false,
         false, SSHAuthMethod::vornhaleKey, false, true},
        {"own key, another text", {{"publicKey", stored.publicKey}, {"keyLimited", "False"}}, stored.privateKey, false,
         false, SSHAuthMethod::vornhaleKey, true, true},
        {"an unusable stored key", {{"publicKey", stored.publicKey}}, std::string("garbage"), false, true,
         SSHAuthMethod::vornhaleKey, true, false},
        {"no stored key", {{"publicKey", stored.publicKey}}, std::nullopt, false, true, SSHAuthMethod::vornhaleKey, true,
         false},
        {"demo", {{"publicKey", stored.publicKey}}, stored.privateKey, true, true, SSHAuthMethod::vornhaleKey, true, false},
        {"a private key", {}, stored.privateKey, false, false, SSHAuthMethod::privateKey, true, false},
        {"an empty private key", {}, std::string(), false, false, SSHAuthMethod::password, true, false},
        {"demo without a public key", {}, std::nullopt, true, false, SSHAuthMethod::password, true, false},
    };
    for (const auto& c : cases) {
        Values settings = c.settings;
        settings["host"] = "h";
        StorageFormState state = editing(ProviderKind::sftp, settings);
        EXPECT_EQ(state.prepareSSH(c.privateKey, c.demo), c.loads) << c.what;
        EXPECT_EQ(state.sshAuth, c.method) << c.what;
        EXPECT_EQ(state.initialSSHAuth, c.method) << c.what;
        EXPECT_EQ(state.limitKeyToSFTP, c.limited) << c.what;
        EXPECT_EQ(state.existingPublicKey.has_value(), c.existing) << c.what;
        if (c.existing) {
            EXPECT_TRUE(state.keyLine().ends_with(stored.publicKey)) << c.what;
        }
    }
    StorageFormState fresh = adding(ProviderKind::sftp);
    EXPECT_TRUE(fresh.prepareSSH(std::nullopt, false));
    EXPECT_FALSE(fresh.initialSSHAuth);
}

TEST(StorageFormState, SwitchingMethodsClearsTheErrorAndLoadsTheKeyOnlyWhenMissing) {
    StorageFormState state = adding(ProviderKind::sftp);
    state.error = "earlier";
    EXPECT_FALSE(state.methodChanged(SSHAuthMethod::password));
    EXPECT_FALSE(state.error);
    EXPECT_TRUE(state.methodChanged(SSHAuthMethod::vornhaleKey));
    state.vornhaleKey = SSHKeyPair::generate("c");
    EXPECT_FALSE(state.methodChanged(SSHAuthMethod::vornhaleKey));
}

} // namespace
