/*
 * Joins the classifier's built-in rules with the titles and details kept here. The classifier
 * decides which rows exist and in what order, while the table supplies only wording, matched by
 * id. Its order therefore has no effect on the list.
 */
#include "Vornhale/Model/FolderRuleTexts.hpp"

#include "core/config/Classifier.hpp"

namespace vornhale {

namespace {

// Plain pointers suffice because they point at string literals, which live as long as the program.
struct Texts {
    const char* id;
    const char* title;
    const char* detail;
};

// Each id must equal the classifier's rule id exactly, including case. An entry whose id matches
// no rule never shows up in the list, and that rule's row falls back to its bare id with no
// detail.
const Texts texts[] = {
    {"system", "System files",
     "What operating systems leave in folders, such as .DS_Store and ._ files. They are made again when they are "
     "missing."},
    {"temporary", "Temporary files",
     "Locks, partial downloads (.crdownload, .part), Vim's swap files and databases' journals. Worth nothing once "
     "the program using them is done."},
    {"databases", "Databases",
     "Such as SQLite, Realm and LevelDB files. Programs keep them open and change them in place, so they stay on "
     "this computer."},
    {"metadata", "Metadata and manifests",
     "Such as .git, .vscode, .gitignore and package.json. Tools read them every time they start, so they stay on "
     "this computer."},
    {"machines", "Virtual machines",
     "Disks of Parallels, UTM, VMware and Docker. Changed in place while they run, so they stay on this computer."},
    {"build", "Dependencies and build products",
     "Such as node_modules, target and DerivedData. They can be regenerated, so they give up their space first, "
     "whatever their size."},
    {"media", "Photos, video and audio",
     "Such as JPEG, RAW, MOV and WAV, and design files from Photoshop, Figma or Blender."},
    {"archives", "Archives and disk images",
     "Such as .zip, .tar.gz, .dmg and .iso, installers, and the history git and other version control keep."},
    {"models", "Models and datasets",
     "Machine learning models and data, such as .safetensors, .gguf, .onnx and .parquet."},
    {"source", "Source code and text", "Code, Markdown, JSON and other text, also text files without an extension."},
};

// The result points into the static table, so it stays valid after the call; null means the id has
// no texts, which both lookups below must handle.
const Texts* textsOf(const std::string& id) {
    for (const auto& entry : texts)
        if (id == entry.id) return &entry;
    return nullptr;
}

} // namespace

using KindRuleText = FolderRuleTexts::KindRuleText;

std::vector<KindRuleText> KindRuleText::all() {
    std::vector<KindRuleText> rows;
    // The classifier's rules give the order, the ids and the classes; a rule without texts
    // here is shown by its id.
    for (const auto& rule : Classifier::rules()) {
        KindRuleText row;
        row.id = rule.id;
        row.kind = rule.kind;
        // Taken from the rule itself, so whether a row can be edited is not decided by this table.
        row.editable = rule.editable();
        row.title = titleFor(rule.id);
        row.detail = detailFor(rule.id);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string KindRuleText::titleFor(const std::string& id) {
    const Texts* found = textsOf(id);
    // An id such as "build" gives "Dependencies and build products"; an unknown one comes back
    // unchanged, so a row is never left without its rule's name.
    return found ? found->title : id;
}

std::string KindRuleText::detailFor(const std::string& id) {
    const Texts* found = textsOf(id);
    return found ? found->detail : std::string();
}

} // namespace vornhale
