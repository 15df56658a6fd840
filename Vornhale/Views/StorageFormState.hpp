#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Vornhale/Model/ProviderKindInfo.hpp"
#include "core/config/AppConfig.hpp"
#include "core/engine/ProviderProber.hpp"
#include "storage-sftp/SSHKeyPair.hpp"

namespace vornhale::views {

// How an SSH server is signed in to, in the picker's order.
enum class SSHAuthMethod { vornhaleKey, privateKey, password };
// Which copy button copied last.
enum class CopiedItem { key, command };

// What the storage form holds while it is on screen, and the rules that turn it into a storage:
// the values by field key, the SSH sign-in state, the test's progress and the last failure.
// Plain data on the GUI thread; the widget draws it.
struct StorageFormState {
    using Field = ProviderKindInfo::Field;
    using Values = std::map<std::string, std::string>;

    ProviderKindInfo info;
    std::optional<ProviderEntry> editing;

    Values values;
    Values imported; // the file name each multi-line value was read from
    SSHAuthMethod sshAuth = SSHAuthMethod::vornhaleKey;
    std::optional<SSHAuthMethod> initialSSHAuth;
    std::optional<SSHKeyPair> vornhaleKey;
    std::optional<std::string> existingPublicKey;
    bool limitKeyToSFTP = true;
    std::optional<CopiedItem> copied;
    std::optional<ProviderProber::Step> testStep;
    bool working = false;
    std::optional<std::string> error;
    bool prepared = false;

    static const std::vector<std::pair<ProviderProber::Step, std::string>>& stepTitles();
    // "Storing a test file… (2 of 4)"; the first step's text without a step.
    std::string stepText() const;

    std::string value(const std::string& key) const;
    std::string trimmedValue(const std::string& key) const;
    // The input's binding: stores the text as typed; for an SSH server's Host, a text that did
    // not grow by exactly one character (a paste, a cut, a deletion) is read as a command too.
    void setValue(const Field& field, const std::string& text);

    // The SSH sign-in as an edited storage's settings and keychain show it; `storedPrivateKey`
    // is the keychain's "privateKey" of the storage (nothing when missing or unreadable). Says
    // whether the application's own key should be loaded.
    bool prepareSSH(const std::optional<std::string>& storedPrivateKey, bool demo);
    // After the picker changed the method: whether the own key should be loaded now.
    bool methodChanged(SSHAuthMethod method);
    void toggleLimit();

    bool keepsStoredSecret(const Field& field) const;
    bool isComplete() const;

    // The public key in use: the own pair's, else the edited storage's, when it is one line.
    std::optional<std::string> publicKeyText() const;
    std::string keyLine() const;
    std::string installCommand() const;

    struct Configuration {
        ProviderConfig config;
        std::map<std::string, std::string> secrets;
        std::vector<std::string> removing;
    };
    Configuration makeConfiguration() const;
    std::string suggestedName() const;

    // The fields in rows of one or two, as the form lays them out.
    static std::vector<std::vector<Field>> fieldRows(const std::vector<Field>& fields);
    // " (optional)" after the label of an optional field where the form marks them.
    static std::string label(const Field& field, bool showsOptional);
};

} // namespace vornhale::views
