#pragma once

#include <string>
#include <vector>

#include "core/config/FileClass.hpp"

namespace vornhale {

// The texts of a folder's rule list that the command line prints too; the window's rule list
// derives from it, so both name them FolderRuleList::KindRuleText.
struct FolderRuleTexts {
    // The texts of one built-in kind rule as a folder's rule list shows it.
    struct KindRuleText {
        std::string id; // the kind rule's id
        FileClass kind = FileClass::document;
        bool editable = true; // false for the system kind
        std::string title;
        std::string detail;

        // One per built-in kind rule, in the classifier's order, made afresh on each call.
        static std::vector<KindRuleText> all();
        // The title of the kind rule with that id; the id itself when there is none.
        static std::string titleFor(const std::string& id);
        // Its detail; empty when there is none.
        static std::string detailFor(const std::string& id);

        bool operator==(const KindRuleText&) const = default;
    };
};

} // namespace vornhale
