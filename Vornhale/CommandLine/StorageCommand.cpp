/*
 * Runs the storage subcommands, from listing to removal, with storage as the entry that parses the
 * words and picks the handler. Adding and setting share readSettings, which checks each key
 * against the fields of the storage's kind and separates plain settings from secrets. New storages
 * and changed kind settings are probed before they are saved, so an exception from the probe
 * leaves them unsaved. Secrets travel beside the configuration in their own map and are not put
 * into its settings. Google Drive and OneDrive take no typed settings and go through the browser
 * sign-in instead.
 */
#include "Vornhale/CommandLine/StorageCommand.hpp"

#include <algorithm>
#include <cmath>
#include <unistd.h>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/FolderCommand.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/FolderPlaces.hpp"
#include "Vornhale/Model/StorageKeys.hpp"
#include "platform/RelativeTime.hpp"
#include "platform/Uuid.hpp"
#include "storage-sftp/VornhaleStorageSFTP.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale::CommandLineInterface {

namespace {

const char* const dash = "\u2013";
const char* const ownKeyMisused = "--vornhale-key signs in with Vornhale's key, not a password or a key of yours.";
const char* const ownKeyElsewhere = "--vornhale-key is for SSH servers.";

struct KindWord {
    const char* word;
    ProviderKind kind;
};
// Maps the word typed after "storage add" to its kind. The error text in storageAdd lists the same
// words by hand, so a new entry has to be added there too.
const KindWord kindWords[] = {
    {"s3", ProviderKind::s3},           {"webdav", ProviderKind::webdav},          {"sftp", ProviderKind::sftp},
    {"folder", ProviderKind::localFolder}, {"google", ProviderKind::googleDrive}, {"onedrive", ProviderKind::oneDrive},
};

// Tells the kinds that are reached through a browser sign-in; the add, set, signin and show
// commands branch on it.
bool isDrive(ProviderKind kind) { return kind == ProviderKind::googleDrive || kind == ProviderKind::oneDrive; }

// A missing word becomes nullopt rather than an error, so the lookup that receives it decides what
// an omitted storage name means.
std::optional<std::string> wordAt(const std::vector<std::string>& words, std::size_t index) {
    if (index < words.size()) return words[index];
    return std::nullopt;
}

// Strips blanks from both ends and gives an empty text when nothing else is there. Once a first
// non-blank is found the last one exists too, so the length cannot underflow.
std::string trimmed(const std::string& text, const char* blanks = " \t\r\n") {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// An empty value counts as not given, which is how both the defaults and the check for missing
// fields in storageAdd treat it.
bool hasValue(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto found = values.find(key);
    return found != values.end() && !found->second.empty();
}

// Lists the keys whose kept values changeKindSettings has to fetch before it can probe.
std::vector<std::string> secretKeys(const ProviderKindInfo& info) {
    std::vector<std::string> keys;
    for (const auto& field : info.fields) {
        if (field.isSecret) keys.push_back(field.key);
    }
    return keys;
}

// The storage's folders in configuration order, joined.
std::string folderNames(const AppConfig& config, const std::string& id) {
    std::string names;
    for (const auto& room : config.rooms) {
        if (std::find(room.providerIDs.begin(), room.providerIDs.end(), id) == room.providerIDs.end()) continue;
        names += (names.empty() ? "" : ", ") + shown(room.name);
    }
    return names.empty() ? "none" : names;
}

// Settings a command is given: a folder's relative path is taken against this directory, since
// every engine would resolve it against its own.
void settle(ProviderKind kind, std::map<std::string, std::string>& settings) {
    if (kind != ProviderKind::localFolder) return;
    const auto path = settings.find("path");
    if (path == settings.end() || path->second.empty()) return;
    // Paths that begin with "/" or "~" stay as typed; "data" or "./data" is made absolute here,
    // while the directory the command was run from is still known.
    if (path->second.front() != '/' && path->second.front() != '~') path->second = absolutePlace(path->second);
}

// Puts Vornhale's own key pair into what was read: the public half as a setting, the private half
// as a secret. It has to run after readSettings, since it refuses a password or private key given
// in the same command.
void giveOwnKey(AppModel& model, ReadSettings& read) {
    if (hasValue(read.secrets, "password") || hasValue(read.secrets, "privateKey")) throw Failure(ownKeyMisused, true);
    const SSHKeyPair pair = model.ownSSHKeyPair();
    read.settings["publicKey"] = pair.publicKey;
    read.secrets["privateKey"] = pair.privateKey;
}

void printServerKey(const std::string& label, const ProviderConfig& config) {
    if (const auto fingerprint = hostKeyFingerprint(config.settings)) print(label + *fingerprint);
}

} // namespace

std::string withoutURLPassword(const std::string& value) {
    const auto scheme = value.find("://");
    if (scheme == std::string::npos) return value;
    const auto authorityStart = scheme + 3;
    // When no delimiter follows, the search gives npos, the largest value, and min turns it into
    // the length of the text. The limit keeps an "@" in the path or query from being taken for the
    // end of the user part.
    const auto authorityEnd = std::min(value.find_first_of("/?#", authorityStart), value.size());
    const auto at = value.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart) return value;
    const auto colon = value.find(':', authorityStart);
    if (colon == std::string::npos || colon > at) return value;
    return value.substr(0, colon) + value.substr(at);
}

std::string probeSummary(const ProviderProbe& probe) {
    std::string text = "\u2191 " + speedText(probe.uploadSpeed) + " \u2193 " + speedText(probe.downloadSpeed);
    // Free space is added only when the probe reported it, since a storage need not tell its
    // quota.
    if (probe.quota.free) text += "  \u00b7  " + byteText(*probe.quota.free) + " free";
    return text;
}

void storageList(AppModel& model) {
    const AppConfig config = model.config();
    if (config.providers.empty()) {
        print("No storage yet. Add some with: vornhale storage add <kind> <name> key=value\u2026");
        return;
    }
    Table table;
    table.columns = {{"STORAGE"}, {"HOLDS", true}, {"FREE", true}, {"UP", true}, {"DOWN", true}, {"KIND"}};
    for (const auto& entry : config.providers) {
        const auto [stored, freed] = model.storageTotals(entry.config.id);
        const auto& probe = entry.probe;
        // A dash marks both an empty storage and a value that was never measured, so a missing
        // probe is not shown as a speed or free space of zero.
        table.add({shown(entry.config.name), stored == 0 ? dash : byteText(stored),
                   probe && probe->quota.free ? byteText(*probe->quota.free) : dash,
                   probe ? speedText(probe->uploadSpeed) : dash, probe ? speedText(probe->downloadSpeed) : dash,
                   ProviderKindInfo::info(entry.config.kind).title},
                  {{0, entry.enabled ? Style::bold : Style::dim}, {5, Style::dim}});
        if (!entry.enabled) table.note("  " + styled("Not in use: nothing new is sent here", Style::dim));
    }
    table.print();
}

// Prints one storage in full: its use, totals, last measurement, settings and the folders that
// keep files on it. It reads the last stored probe and does not measure again, which is why the
// speed row says how long ago that was.
void storageShow(AppModel& model, const std::vector<std::string>& words) {
    if (words.size() > 1) throw Failure("Usage: vornhale storage show <storage>", true);
    const ProviderEntry entry = lookUpStorage(model, wordAt(words, 0));
    const ProviderConfig& config = entry.config;
    const ProviderKindInfo info = ProviderKindInfo::info(config.kind);
    print(styled(shown(config.name), Style::bold) + "  " + info.title);
    printField("use", entry.enabled ? "on" : "off: nothing new is sent here");
    const auto [stored, freed] = model.storageTotals(config.id);
    printField("holds", byteText(stored) + (freed > 0 ? "  \u00b7  " + byteText(freed) +
                                                            " of files are there and not on this computer"
                                                      : ""));
    if (entry.probe) {
        const ProviderProbe& probe = *entry.probe;
        if (probe.quota.free) {
            printField("room", byteText(*probe.quota.free) + " free" +
                                   (probe.quota.total ? " of " + byteText(*probe.quota.total) : ""));
        }
        // Turns the latency into whole milliseconds by cutting off the fraction: 0.0459 becomes
        // 45.
        const auto milliseconds = static_cast<long long>(std::trunc(probe.latency * 1000));
        printField("speed", "\u2191 " + speedText(probe.uploadSpeed) + " \u2193 " + speedText(probe.downloadSpeed) +
                                ", " + std::to_string(milliseconds) + " ms, measured " +
                                relativeTimeText(probe.measuredAt, model.now()));
    }
    printField("reserve", entry.reserve > 0 ? byteText(entry.reserve) + " Vornhale never fills" : "none");
    // When this gives a value, the private key's row is skipped in the loop and the key is
    // described by fingerprint and authorized_keys line further down.
    const auto ownKey = authorizedKeysLine(config.kind, config.settings);
    for (const auto& field : info.fields) {
        if (field.isSecret) {
            if (field.key == "privateKey" && ownKey) continue;
            std::optional<std::string> value;
            // Caught for each field, so one secret that cannot be read costs only its own row and
            // the rest of the report still prints.
            try {
                value = model.secrets().secret(config.secretName(field.key));
            } catch (const std::exception&) {
                // A keyring that cannot be read shows nothing rather than a guess.
            }
            // Says only that a secret is kept; its value is read to see whether it is empty and is
            // not printed.
            if (value && !value->empty()) printField(field.key, "(kept in the keyring)");
        } else if (const auto found = config.settings.find(field.key);
                   found != config.settings.end() && !found->second.empty()) {
            // Goes through withoutURLPassword here as well as in readSettings, so what is shown
            // does not depend on how the value came to be stored.
            printField(field.key, shown(withoutURLPassword(found->second)));
        }
    }
    if (isDrive(config.kind)) {
        // The loop above covers only the keys in the kind's field list, so the signed-in account
        // is read from the settings by itself.
        if (const auto account = config.settings.find("account"); account != config.settings.end())
            printField("account", shown(account->second));
    }
    if (const auto fingerprint = hostKeyFingerprint(config.settings)) printField("server key", *fingerprint);
    if (ownKey) {
        printField("signs in", "with Vornhale's key " + ownKey->fingerprint);
        printField("", shown(ownKey->line));
    }
    printField("folders", folderNames(model.config(), config.id));
    printField("id", styled(config.id, Style::dim));
}

// Prints Vornhale's public key with two ways to install it on a server, by hand or by a command.
// The fingerprint is worked out first and stays empty when the key cannot be read, so the
// instructions appear either way.
void storageKey(AppModel& model, const std::vector<std::string>& words) {
    if (!words.empty()) throw Failure("Usage: vornhale storage key", true);
    const SSHKeyPair pair = model.ownSSHKeyPair();
    std::string fingerprint;
    try {
        fingerprint = VornhaleStorageSFTP::fingerprint(pair.publicKey);
    } catch (const ProviderError&) {
        // A line that does not read as a key still prints, without its fingerprint.
    }
    print("Vornhale's SSH key on this computer " + fingerprint + "\n" +
          "Add this line to ~/.ssh/authorized_keys on the server (it allows file transfer only):\n\n" +
          SSHKeyPair::authorizedKeysLine(pair.publicKey, true) + "\n\nor run this on the server:\n\n" +
          SSHKeyPair::installCommand(pair.publicKey, true) +
          "\n\nThen: vornhale storage add sftp <name> host=\u2026 --vornhale-key");
}

// Sorts key=value words into settings and secrets for one kind. An unknown key throws, with the
// valid keys listed when the kind has some. When a key is given twice the last value wins. Empty
// values are kept, because the callers give them a meaning: storageAdd treats them as not given,
// changeKindSettings as a removal.
ReadSettings readSettings(const Assignments& assignments, const ProviderKindInfo& info) {
    ReadSettings read;
    bool stdinTaken = false;
    for (const auto& [key, value] : assignments) {
        const auto field = std::find_if(info.fields.begin(), info.fields.end(),
                                        [&](const ProviderKindInfo::Field& f) { return f.key == key; });
        if (field == info.fields.end()) {
            if (info.fields.empty()) throw Failure(info.title + " has no setting " + key + ".", true);
            std::string keys;
            for (const auto& known : info.fields) keys += (keys.empty() ? "" : " ") + known.key;
            throw Failure(info.title + " has no setting " + key + "; its keys are: " + keys, true);
        }
        if (field->isSecret) {
            if (value == "-") {
                // Redirected input can be read through only once, so a second "-" is refused
                // there; on a terminal a further secret can still be typed.
                if (stdinTaken && ::isatty(STDIN_FILENO) != 1)
                    throw Failure("Only one secret can come from standard input.", true);
                stdinTaken = true;
            }
            const std::string text = secret(value, key);
            // A multi-line secret keeps its line ends and blanks exactly; a single-line one is
            // trimmed, so the newline after a piped password does not become part of it.
            read.secrets[key] = field->isMultiline ? text : trimmed(text);
        } else {
            // A password inside a URL would be kept in the clear; it belongs in a secret.
            read.settings[key] = withoutURLPassword(trimmed(value));
        }
    }
    // Runs after the loop, when the path has been trimmed and its first character shows whether it
    // is relative.
    settle(info.kind, read.settings);
    return read;
}

// Adds a storage in a fixed order: name check, settings, own key, defaults, missing fields, probe,
// save. Everything that can be refused without the network is checked before the probe.
void storageAdd(AppModel& model, const std::vector<std::string>& words, const std::set<std::string>& flags,
                const Assignments& assignments) {
    const Failure usage("Usage: vornhale storage add <kind> <name> key=value\u2026   or: vornhale storage add google|onedrive",
                        true);
    if (words.empty() || words.size() > 2) throw usage;
    const auto kindWord = std::find_if(std::begin(kindWords), std::end(kindWords),
                                       [&](const KindWord& k) { return words[0] == k.word; });
    if (kindWord == std::end(kindWords)) throw Failure("Kinds are: s3, webdav, sftp, folder, google, onedrive.", true);
    const ProviderKind kind = kindWord->kind;
    const ProviderKindInfo info = ProviderKindInfo::info(kind);
    // Handled before the check for a name, because a drive is added with its kind alone: "storage
    // add google" is a single word.
    if (isDrive(kind)) {
        if (words.size() > 1 || !assignments.empty())
            throw Failure("A drive takes no name or settings: it is named after the account you sign in with.", true);
        print("Your browser opens to sign in. Waiting\u2026");
        const DriveSignInResult result = model.signIn(kind, std::nullopt);
        print(result.added ? "Added " + shown(result.name) + "." : "Signed in to " + shown(result.name) + " again.");
        if (result.probe) print(probeSummary(*result.probe));
        return;
    }
    if (words.size() < 2) throw usage;
    const std::string& name = words[1];
    // Compared before the settings are read, so a name that is taken is reported before any secret
    // is asked for. The match is exact, including case.
    for (const auto& entry : model.config().providers) {
        if (entry.config.name == name) throw Failure("There is a storage named " + name + " already.", false);
    }
    ReadSettings read = readSettings(assignments, info);
    if (flags.count("--vornhale-key") != 0) {
        if (kind != ProviderKind::sftp) throw Failure(ownKeyElsewhere, true);
        giveOwnKey(model, read);
    }
    // These defaults are filled in before the check for missing fields, so an SSH server can be
    // added without a user name or path.
    if (kind == ProviderKind::sftp) {
        if (!hasValue(read.settings, "username")) read.settings["username"] = "root";
        if (!hasValue(read.settings, "path")) read.settings["path"] = "~/vornhale";
    }
    std::string missing;
    // Collects every required field without a value, so one message names them all instead of one
    // per attempt.
    for (const auto& field : info.fields) {
        if (field.isOptional || hasValue(field.isSecret ? read.secrets : read.settings, field.key)) continue;
        missing += (missing.empty() ? "" : ", ") + field.key;
    }
    if (!missing.empty()) throw Failure(info.title + " needs " + missing + ".", true);
    // Only optional settings can still be empty here; they are dropped so that the configuration
    // holds no blank values.
    std::erase_if(read.settings, [](const auto& setting) { return setting.second.empty(); });
    ProviderConfig config;
    config.id = Uuid::random().upperText();
    config.kind = kind;
    config.name = name;
    config.settings = read.settings;
    print("Testing " + shown(name) + "\u2026");
    // Measured before it is added: an exception here leaves no entry behind, and the same probe is
    // then stored with the new storage.
    const ProviderProbe probe = model.probe(config, read.secrets, {});
    model.addStorage(config, read.secrets, info.defaultBilling, probe);
    // Looks the entry up again by its id, because the local config does not show what was saved
    // with it, such as a server key.
    for (const auto& entry : model.config().providers) {
        if (entry.config.id == config.id) printServerKey("Server key pinned: ", entry.config);
    }
    print("Added " + shown(name) + ". " + probeSummary(probe));
}

// Changes a storage. Name, use and reserve exist for every kind and are saved without a test; any
// other key, or the own-key flag, hands the whole change to changeKindSettings, which probes
// first. Edits are made to a copy, so a refused word leaves the stored entry as it was.
void storageSet(AppModel& model, const std::vector<std::string>& words, const std::set<std::string>& flags,
                const Assignments& assignments) {
    const bool ownKey = flags.count("--vornhale-key") != 0;
    if (words.size() > 1 || (assignments.empty() && !ownKey)) {
        throw Failure("Usage: vornhale storage set <storage> key=value\u2026  (keys: name use reserve, and the keys of "
                      "its kind)",
                      true);
    }
    const ProviderEntry stored = lookUpStorage(model, wordAt(words, 0));
    ProviderEntry copy = stored;
    Assignments kindSettings;
    // Records which common fields this command set, so that changeKindSettings can tell them from
    // values that were merely copied.
    std::set<std::string> changedFields;
    for (const auto& [key, value] : assignments) {
        if (key == "name") {
            const std::string name = trimmed(value, " \t");
            if (name.empty()) throw Failure("A storage needs a name.", true);
            for (const auto& entry : model.config().providers) {
                // The storage's own entry is skipped by id, so setting the name it already has is
                // not an error.
                if (entry.config.id != copy.config.id && entry.config.name == name)
                    throw Failure("There is a storage named " + name + " already.", false);
            }
            copy.config.name = name;
            changedFields.insert(key);
        } else if (key == "use") {
            copy.enabled = onOff(value, key);
            changedFields.insert(key);
        } else if (key == "reserve") {
            copy.reserve = size(value, key);
            changedFields.insert(key);
        } else {
            // Not checked here: readSettings knows the kind's fields and refuses the unknown ones.
            kindSettings.emplace_back(key, value);
        }
    }
    // Common fields given along with kind settings are already in the copy, so both are saved in
    // one update.
    if (!kindSettings.empty() || ownKey) {
        changeKindSettings(model, copy, ProviderKindInfo::info(copy.config.kind), kindSettings, ownKey, changedFields);
        return;
    }
    // Compares the whole entry, so giving a value it already has writes nothing.
    if (copy == stored) {
        print("Nothing changed.");
        return;
    }
    model.updateStorage(copy, {}, {});
    // Looked up by id, which still fits after the name has changed.
    storageShow(model, {copy.config.id});
}

// Applies kind settings to the copy, settles which sign-in remains, probes with the full set of
// secrets and then saves. Until updateStorage near the end, only the caller's copy and local
// variables change, so any exception before it skips the save.
void changeKindSettings(AppModel& model, ProviderEntry& copy, const ProviderKindInfo& info,
                        const Assignments& assignments, bool ownKey, const std::set<std::string>& changedFields) {
    if (isDrive(copy.config.kind)) {
        throw Failure(info.title + " is reached through its sign-in: vornhale storage signin " +
                          shellQuoted(copy.config.name),
                      true);
    }
    // Taken before the settings are edited, since the old host and port are needed for the
    // comparison below. If the entry has left the configuration, the unedited copy serves instead.
    const ProviderEntry current = model.config().provider(copy.config.id).value_or(copy);
    ReadSettings read = readSettings(assignments, info);
    auto& settings = copy.config.settings;
    for (const auto& [key, value] : read.settings) {
        // An empty value removes the setting, so "port=" goes back to having no port of its own.
        if (value.empty()) settings.erase(key);
        else settings[key] = value;
    }
    std::vector<std::string> removing;
    // Keeps each key once, as a secret may be both emptied by the user and dropped by a change of
    // sign-in.
    const auto remove = [&](const std::string& key) {
        if (std::find(removing.begin(), removing.end(), key) == removing.end()) removing.push_back(key);
    };
    // Moves emptied secrets from the map to the removal list. This has to happen before the
    // sign-in is settled, otherwise "password=" would count as choosing a password. Erasing
    // returns the next position, so the loop steps forward itself only when it keeps an entry.
    for (auto secret = read.secrets.begin(); secret != read.secrets.end();) {
        if (!secret->second.empty()) {
            ++secret;
            continue;
        }
        const auto field = std::find_if(info.fields.begin(), info.fields.end(),
                                        [&](const ProviderKindInfo::Field& f) { return f.key == secret->first; });
        // Only an optional secret may be emptied; removing a required one would leave a storage
        // that cannot sign in.
        if (field == info.fields.end() || !field->isOptional) throw Failure(secret->first + " cannot be empty.", true);
        remove(secret->first);
        secret = read.secrets.erase(secret);
    }
    if (copy.config.kind == ProviderKind::sftp) {
        const auto value = [](const StorageSettings& from, const std::string& key,
                              const std::optional<std::string>& missing) -> std::optional<std::string> {
            const auto found = from.find(key);
            return found == from.end() ? missing : std::optional(found->second);
        };
        // The pinned key belongs to the old address. If it were kept after a change of host or
        // port, the new server would be held against the key of another one.
        if (value(current.config.settings, "host", std::nullopt) != value(settings, "host", std::nullopt) ||
            value(current.config.settings, "port", "22") != value(settings, "port", "22"))
            settings.erase("hostKey");
        // Leaves a single way to sign in, whichever was given: Vornhale's key first, then a
        // private key, then a password. The secrets of the other ways are marked for removal, and
        // the public key setting is replaced or dropped to match.
        if (ownKey) {
            giveOwnKey(model, read);
            settings["publicKey"] = read.settings["publicKey"];
            remove("password");
            remove("passphrase");
        } else if (read.secrets.count("privateKey") != 0) {
            settings.erase("publicKey");
            settings.erase("keyLimited");
            remove("password");
            // The kept passphrase belonged to the previous key, so it goes unless a new one came
            // with the new key.
            if (read.secrets.count("passphrase") == 0) remove("passphrase");
        } else if (read.secrets.count("password") != 0) {
            settings.erase("publicKey");
            settings.erase("keyLimited");
            remove("privateKey");
            remove("passphrase");
        }
    } else if (ownKey) {
        throw Failure(ownKeyElsewhere, true);
    }
    // The probe needs everything the storage will sign in with, not just what was typed. When only
    // the host changes, read.secrets is empty and the kept password is fetched for the test; keys
    // marked for removal are left out, so the test matches what will be saved.
    std::map<std::string, std::string> measuring = read.secrets;
    for (const auto& key : secretKeys(info)) {
        if (measuring.count(key) != 0 || std::find(removing.begin(), removing.end(), key) != removing.end()) continue;
        try {
            if (const auto kept = model.secrets().secret(copy.config.secretName(key))) measuring[key] = *kept;
        } catch (const std::exception&) {
            // Measured without it: a keychain that cannot be read holds nothing usable.
        }
    }
    print("Testing " + shown(copy.config.name) + "\u2026");
    copy.probe = model.probe(copy.config, measuring, {});
    // Read again because the configuration may have changed while the probe ran. Name, use and
    // reserve are taken from it unless this command set them; otherwise saving the older copy
    // would undo such a change.
    if (const auto now = model.config().provider(copy.config.id)) {
        // What this command did not change follows what the configuration holds by now.
        if (changedFields.count("name") == 0) copy.config.name = now->config.name;
        if (changedFields.count("use") == 0) copy.enabled = now->enabled;
        if (changedFields.count("reserve") == 0) copy.reserve = now->reserve;
    }
    // Passes only the secrets given in this command and the keys to remove; the kept ones fetched
    // for the probe stay out of the update.
    model.updateStorage(copy, read.secrets, removing);
    print("Saved. " + probeSummary(*copy.probe));
    if (const auto saved = model.config().provider(copy.config.id)) printServerKey("Server key: ", saved->config);
}

// Signs in to an existing drive again. The entry goes along with the request, unlike in
// storageAdd, and the browser may still end up with another account, which is then reported as an
// added storage.
void storageSignIn(AppModel& model, const std::vector<std::string>& words) {
    if (words.size() > 1) throw Failure("Usage: vornhale storage signin <storage>", true);
    const ProviderEntry entry = lookUpStorage(model, wordAt(words, 0));
    if (!isDrive(entry.config.kind)) {
        throw Failure(entry.config.name +
                          " is not signed in to through the browser; change how it is reached with vornhale storage set.",
                      false);
    }
    print("Your browser opens to sign in. Waiting\u2026");
    const DriveSignInResult result = model.signIn(entry.config.kind, entry);
    print(result.added ? "That is another account: added it as " + shown(result.name) + "."
                       : "Signed in to " + shown(result.name) + " again.");
}

void storage(AppModel& model, const std::vector<std::string>& words) {
    if (words.empty()) {
        storageList(model);
        return;
    }
    const std::string& subcommand = words.front();
    // The step past the first word is valid because the empty case has returned above.
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (subcommand == "show") {
        storageShow(model, parse(rest).words);
    } else if (subcommand == "add" || subcommand == "set") {
        // Before anything else: a secret typed inline leaves the process's argument list.
        hideInlineSecrets();
        // Add and set are the only subcommands that use flags and assignments; the others take
        // just the plain words.
        const Parsed parsed = parse(rest, {"--vornhale-key"}, {}, true);
        if (subcommand == "add") storageAdd(model, parsed.words, parsed.flags, parsed.assignments);
        else storageSet(model, parsed.words, parsed.flags, parsed.assignments);
    } else if (subcommand == "signin" || subcommand == "sign-in") {
        storageSignIn(model, parse(rest).words);
    } else if (subcommand == "key") {
        storageKey(model, parse(rest).words);
    } else if (subcommand == "test") {
        const auto parsed = parse(rest).words;
        if (parsed.size() > 1) throw Failure("Usage: vornhale storage test <storage>", true);
        const ProviderEntry entry = lookUpStorage(model, wordAt(parsed, 0));
        print("Testing " + shown(entry.config.name) + "\u2026");
        model.testStorage(entry.config.id, {});
        // The entry above is a copy from before the test, so the result is read from the
        // configuration, and nothing is printed if the storage or its probe is not there.
        if (const auto tested = model.config().provider(entry.config.id); tested && tested->probe)
            print(probeSummary(*tested->probe));
    } else if (subcommand == "rm" || subcommand == "remove") {
        const auto parsed = parse(rest).words;
        if (parsed.size() > 1) throw Failure("Usage: vornhale storage rm <storage>", true);
        const ProviderEntry entry = lookUpStorage(model, wordAt(parsed, 0));
        model.removeStorageEntry(entry.config.id);
        // The name comes from the copy made before the removal, so it can still be printed.
        print("Removed " + shown(entry.config.name) + ".");
    } else {
        throw Failure("Usage: vornhale storage [show|add|set|signin|key|test|rm]", true);
    }
}

} // namespace vornhale::CommandLineInterface
