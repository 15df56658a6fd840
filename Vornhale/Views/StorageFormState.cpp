#include "Vornhale/Views/StorageFormState.hpp"

#include <algorithm>

#include <QUrl>

#include "Vornhale/CommandLine/StorageCommand.hpp"
#include "Vornhale/Views/PastedCommand.hpp"
#include "platform/Uuid.hpp"

namespace vornhale::views {

namespace {

const std::string defaultUser = "root";
const std::string defaultFolder = "~/vornhale";

std::optional<std::string> setting(const std::map<std::string, std::string>& settings, const std::string& key) {
    const auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    return found->second;
}

// One authorized_keys line: a key with a line break inside would start a second, unrestricted one.
bool isOneLine(const std::string& key) {
    const std::string trimmed = trimmedWhiteSpace(key);
    return !trimmed.empty() && std::none_of(trimmed.begin(), trimmed.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

} // namespace

const std::vector<std::pair<ProviderProber::Step, std::string>>& StorageFormState::stepTitles() {
    static const std::vector<std::pair<ProviderProber::Step, std::string>> titles = {
        {ProviderProber::Step::connecting, "Connecting"},
        {ProviderProber::Step::measuringUpload, "Storing a test file"},
        {ProviderProber::Step::measuringDownload, "Reading it back"},
        {ProviderProber::Step::cleaningUp, "Removing it"},
    };
    return titles;
}

std::string StorageFormState::stepText() const {
    const auto& titles = stepTitles();
    std::size_t place = 0;
    if (testStep)
        for (std::size_t i = 0; i < titles.size(); ++i)
            if (titles[i].first == *testStep) place = i;
    return titles[place].second + "\u2026 (" + std::to_string(place + 1) + " of " + std::to_string(titles.size()) + ")";
}

std::string StorageFormState::value(const std::string& key) const { return setting(values, key).value_or(""); }

std::string StorageFormState::trimmedValue(const std::string& key) const { return trimmedWhiteSpace(value(key)); }

void StorageFormState::setValue(const Field& field, const std::string& text) {
    const std::size_t before = characterCount(value(field.key));
    values[field.key] = text;
    if (info.kind == ProviderKind::sftp && field.key == "host" && characterCount(text) != before + 1)
        readPastedCommand(values, text);
}

bool StorageFormState::prepareSSH(const std::optional<std::string>& storedPrivateKey, bool demo) {
    bool load = false;
    if (!editing) {
        sshAuth = SSHAuthMethod::vornhaleKey;
        return true;
    }
    const auto& settings = editing->config.settings;
    const std::string publicKey = setting(settings, "publicKey").value_or("");
    if (!publicKey.empty()) {
        sshAuth = SSHAuthMethod::vornhaleKey;
        limitKeyToSFTP = setting(settings, "keyLimited") != "false";
        if (!demo && storedPrivateKey && SSHKeyPair::isUsable(*storedPrivateKey) && isOneLine(publicKey))
            existingPublicKey = publicKey;
        else
            load = true;
    } else {
        sshAuth = !demo && storedPrivateKey && !storedPrivateKey->empty() ? SSHAuthMethod::privateKey
                                                                           : SSHAuthMethod::password;
    }
    initialSSHAuth = sshAuth;
    return load;
}

bool StorageFormState::methodChanged(SSHAuthMethod method) {
    sshAuth = method;
    error.reset();
    return method == SSHAuthMethod::vornhaleKey && !vornhaleKey && !existingPublicKey;
}

void StorageFormState::toggleLimit() {
    limitKeyToSFTP = !limitKeyToSFTP;
    copied.reset();
}

bool StorageFormState::keepsStoredSecret(const Field& field) const {
    if (!field.isSecret || !editing) return false;
    if (info.kind != ProviderKind::sftp) return true;
    switch (sshAuth) {
    case SSHAuthMethod::vornhaleKey:
        return false;
    case SSHAuthMethod::password:
        return initialSSHAuth == SSHAuthMethod::password;
    case SSHAuthMethod::privateKey:
        return initialSSHAuth == SSHAuthMethod::privateKey && value("privateKey").empty();
    }
    return false;
}

bool StorageFormState::isComplete() const {
    if (info.kind == ProviderKind::sftp) {
        if (trimmedValue("host").empty()) return false;
        switch (sshAuth) {
        case SSHAuthMethod::vornhaleKey:
            return publicKeyText().has_value();
        case SSHAuthMethod::privateKey:
            if (!value("privateKey").empty()) return true;
            return editing && initialSSHAuth == SSHAuthMethod::privateKey;
        case SSHAuthMethod::password:
            if (!trimmedValue("password").empty()) return true;
            return editing && initialSSHAuth == SSHAuthMethod::password;
        }
        return false;
    }
    for (const Field& field : info.fields) {
        if (field.isOptional || !trimmedValue(field.key).empty()) continue;
        if (!field.isSecret || !editing) return false;
    }
    return true;
}

std::optional<std::string> StorageFormState::publicKeyText() const {
    std::optional<std::string> key = vornhaleKey ? std::optional(vornhaleKey->publicKey) : existingPublicKey;
    if (key && !isOneLine(*key)) return std::nullopt;
    return key;
}

std::string StorageFormState::keyLine() const {
    const auto key = publicKeyText();
    return key ? SSHKeyPair::authorizedKeysLine(*key, limitKeyToSFTP) : "";
}

std::string StorageFormState::installCommand() const {
    const auto key = publicKeyText();
    return key ? SSHKeyPair::installCommand(*key, limitKeyToSFTP) : "";
}

StorageFormState::Configuration StorageFormState::makeConfiguration() const {
    Configuration made;
    auto& settings = made.config.settings;
    if (editing) settings = editing->config.settings;
    auto& secrets = made.secrets;
    auto& removing = made.removing;
    if (info.kind == ProviderKind::sftp) {
        for (const Field& field : info.fields) {
            if (field.isSecret) continue;
            const std::string v = trimmedValue(field.key);
            if (!v.empty())
                settings[field.key] = v;
            else if (field.key == "username")
                settings[field.key] = defaultUser;
            else if (field.key == "path")
                settings[field.key] = defaultFolder;
            else
                settings.erase(field.key);
        }
        if (editing) {
            // Another server has another host key: it is learnt again at the next test.
            const auto& stored = editing->config.settings;
            const auto port = [](const std::map<std::string, std::string>& from) {
                return setting(from, "port").value_or("22");
            };
            if (setting(stored, "host") != setting(settings, "host") || port(stored) != port(settings))
                settings.erase("hostKey");
        }
        switch (sshAuth) {
        case SSHAuthMethod::vornhaleKey:
            if (const auto key = publicKeyText())
                settings["publicKey"] = *key;
            else
                settings.erase("publicKey");
            if (limitKeyToSFTP)
                settings.erase("keyLimited");
            else
                settings["keyLimited"] = "false";
            if (vornhaleKey) secrets["privateKey"] = vornhaleKey->privateKey;
            removing = {"password", "passphrase"};
            break;
        case SSHAuthMethod::privateKey:
            settings.erase("publicKey");
            settings.erase("keyLimited");
            if (!value("privateKey").empty()) secrets["privateKey"] = value("privateKey");
            if (!trimmedValue("passphrase").empty()) secrets["passphrase"] = trimmedValue("passphrase");
            removing = {"password"};
            if (secrets.count("privateKey") != 0 && secrets.count("passphrase") == 0) removing.push_back("passphrase");
            break;
        case SSHAuthMethod::password:
            settings.erase("publicKey");
            settings.erase("keyLimited");
            if (!trimmedValue("password").empty()) secrets["password"] = trimmedValue("password");
            removing = {"privateKey", "passphrase"};
            break;
        }
    } else {
        for (const Field& field : info.fields) {
            const std::string v = field.isMultiline ? value(field.key) : trimmedValue(field.key);
            if (field.isSecret) {
                if (!v.empty()) secrets[field.key] = v;
            } else if (!v.empty()) {
                // A password written into an address would reach config.json in the clear.
                settings[field.key] = CommandLineInterface::withoutURLPassword(v);
            } else {
                settings.erase(field.key);
            }
        }
    }
    if (editing) {
        made.config.id = editing->config.id;
        made.config.kind = editing->config.kind;
        made.config.name = editing->config.name;
    } else {
        made.config.id = Uuid::random().upperText();
        made.config.kind = info.kind;
        made.config.name = suggestedName();
    }
    return made;
}

std::string StorageFormState::suggestedName() const {
    if (info.kind == ProviderKind::webdav) {
        const QUrl url(QString::fromStdString(trimmedValue("url")));
        if (!url.host().isEmpty()) return url.host().toStdString();
    }
    if (const std::string bucket = trimmedValue("bucket"); !bucket.empty()) return bucket;
    if (const std::string host = trimmedValue("host"); !host.empty()) return host;
    if (info.kind == ProviderKind::localFolder) {
        std::string path = trimmedValue("path");
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (!path.empty()) {
            const auto slash = path.rfind('/');
            const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
            if (!last.empty()) return last;
        }
    }
    return info.title;
}

std::vector<std::vector<StorageFormState::Field>> StorageFormState::fieldRows(const std::vector<Field>& fields) {
    std::vector<std::vector<Field>> rows;
    std::vector<Field> open;
    for (const Field& field : fields) {
        if (field.isMultiline || field.isFolder || characterCount(field.placeholder) >= 25) {
            if (!open.empty()) rows.push_back(std::move(open));
            open.clear();
            rows.push_back({field});
            continue;
        }
        open.push_back(field);
        if (open.size() == 2) {
            rows.push_back(std::move(open));
            open.clear();
        }
    }
    if (!open.empty()) rows.push_back(std::move(open));
    return rows;
}

std::string StorageFormState::label(const Field& field, bool showsOptional) {
    return showsOptional && field.isOptional ? field.label + " (optional)" : field.label;
}

} // namespace vornhale::views
