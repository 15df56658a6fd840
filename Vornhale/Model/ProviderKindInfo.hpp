#pragma once

#include <string>
#include <vector>

#include "core/config/AppConfig.hpp"
#include "storage/ProviderKind.hpp"

namespace vornhale {

// The fixed description of each kind of storage the user can add: its texts, the fields of
// its form, the billing a new storage starts with and whether it signs in through a browser.
// Sign-in and the storage commands read it; views take their texts from it.
struct ProviderKindInfo {
    struct Field {
        std::string key; // the settings key, or the name a secret's keychain item is named from
        std::string label;
        std::string placeholder;
        std::string help;
        bool isSecret = false;
        bool isOptional = false;
        bool isMultiline = false;
        bool isFolder = false;

        bool operator==(const Field&) const = default;
    };

    ProviderKind kind = ProviderKind::localFolder;
    std::string title;
    std::string summary;
    std::string symbol;
    std::vector<Field> fields; // in display order; none for kinds that sign in
    ProviderBilling defaultBilling = ProviderBilling::included;
    bool usesSignIn = false;

    // The kind's raw text.
    std::string id() const;

    // Every kind in the order of the kind picker; built once, safely on concurrent first use.
    static const std::vector<ProviderKindInfo>& all();
    // The kind's entry; a kind without one gets the last entry (a folder or disk).
    static ProviderKindInfo info(ProviderKind kind);

    bool operator==(const ProviderKindInfo&) const = default;
};

} // namespace vornhale
