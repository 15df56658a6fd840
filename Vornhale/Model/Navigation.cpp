/*
 * Holds the main window's state and reports changes to observers. Writers follow one path: take
 * the lock, let the write helpers store values and collect the properties that really changed,
 * release the lock, then hand the list to tell. Related resets join the same list, so observers
 * run only after the whole step is stored. The mutex is not recursive, so the write helpers expect
 * it held, while the public methods and tell must be called without it.
 */
#include "Vornhale/Model/Navigation.hpp"

#include "Vornhale/Model/AppModel.hpp"

namespace vornhale {

Navigation& Navigation::shared() {
    static Navigation navigation;
    return navigation;
}

// sectionFrom searches this list, so a new section must be added here as well as to the switches
// before its name can be read back.
const std::vector<Navigation::Section>& Navigation::allSections() {
    static const std::vector<Section> sections{Section::folders, Section::storage, Section::activity};
    return sections;
}

std::string_view Navigation::toString(Section section) {
    switch (section) {
    case Section::folders: return "folders";
    case Section::storage: return "storage";
    case Section::activity: return "activity";
    }
    // Reached only by a value outside the enumeration.
    return "folders";
}

std::optional<Navigation::Section> Navigation::sectionFrom(std::string_view text) {
    // The match is exact and case-sensitive: "storage" is found, "Storage" is not.
    for (const auto section : allSections())
        if (toString(section) == text) return section;
    return std::nullopt;
}

std::string_view Navigation::toString(Sheet sheet) {
    return sheet == Sheet::newFolder ? "newFolder" : "addStorage";
}

std::optional<Navigation::Sheet> Navigation::sheetFrom(std::string_view text) {
    // A new sheet must join this list, and toString needs its own case, since everything but
    // newFolder is named "addStorage" there.
    for (const auto sheet : {Sheet::newFolder, Sheet::addStorage})
        if (toString(sheet) == text) return sheet;
    return std::nullopt;
}

std::string Navigation::title(Section section) {
    switch (section) {
    case Section::folders: return "Folders";
    case Section::storage: return "Storage";
    case Section::activity: return "Activity";
    }
    return "Folders";
}

// Each getter returns a copy made under the lock, so the caller may keep it; two getters called in
// turn may still see a write made between them.
#define VORNHALE_NAVIGATION_GETTER(Type, name, field)                                                                  \
    Type Navigation::name() const {                                                                                    \
        std::lock_guard guard(lock_);                                                                                  \
        return field;                                                                                                  \
    }
VORNHALE_NAVIGATION_GETTER(Navigation::Section, section, section_)
VORNHALE_NAVIGATION_GETTER(std::optional<std::string>, selectedFolder, selectedFolder_)
VORNHALE_NAVIGATION_GETTER(std::optional<std::string>, selectedStorage, selectedStorage_)
VORNHALE_NAVIGATION_GETTER(FolderPagePane, folderPane, folderPane_)
VORNHALE_NAVIGATION_GETTER(std::set<std::string>, expandedFolderPaths, expandedFolderPaths_)
VORNHALE_NAVIGATION_GETTER(StoragePagePane, storagePane, storagePane_)
VORNHALE_NAVIGATION_GETTER(std::optional<std::string>, foldersScrollID, foldersScrollID_)
VORNHALE_NAVIGATION_GETTER(std::optional<std::string>, storageScrollID, storageScrollID_)
VORNHALE_NAVIGATION_GETTER(std::optional<Navigation::Sheet>, sheet, sheet_)
VORNHALE_NAVIGATION_GETTER(std::optional<std::string>, newFolderPath, newFolderPath_)
VORNHALE_NAVIGATION_GETTER(bool, showsSuggestions, showsSuggestions_)
VORNHALE_NAVIGATION_GETTER(std::optional<Navigation::Notice>, notice, notice_)
#undef VORNHALE_NAVIGATION_GETTER

// A plain write: stored, and told only when it changed.
#define VORNHALE_NAVIGATION_SETTER(Type, name, field, property)                                                        \
    void Navigation::name(Type value) {                                                                                \
        Changes changes;                                                                                               \
        {                                                                                                              \
            std::lock_guard guard(lock_);                                                                              \
            write(field, std::move(value), Property::property, changes);                                               \
        }                                                                                                              \
        tell(changes);                                                                                                 \
    }
VORNHALE_NAVIGATION_SETTER(Navigation::Section, setSection, section_, section)
VORNHALE_NAVIGATION_SETTER(FolderPagePane, setFolderPane, folderPane_, folderPane)
VORNHALE_NAVIGATION_SETTER(std::set<std::string>, setExpandedFolderPaths, expandedFolderPaths_, expandedFolderPaths)
VORNHALE_NAVIGATION_SETTER(StoragePagePane, setStoragePane, storagePane_, storagePane)
VORNHALE_NAVIGATION_SETTER(std::optional<std::string>, setFoldersScrollID, foldersScrollID_, foldersScrollID)
VORNHALE_NAVIGATION_SETTER(std::optional<std::string>, setStorageScrollID, storageScrollID_, storageScrollID)
VORNHALE_NAVIGATION_SETTER(std::optional<std::string>, setNewFolderPath, newFolderPath_, newFolderPath)
VORNHALE_NAVIGATION_SETTER(bool, setShowsSuggestions, showsSuggestions_, showsSuggestions)
VORNHALE_NAVIGATION_SETTER(std::optional<Navigation::Notice>, setNotice, notice_, notice)
#undef VORNHALE_NAVIGATION_SETTER

void Navigation::writeSelectedFolder(std::optional<std::string> id, Changes& changes) {
    // Choosing the open folder again must leave its pane and expanded directories alone, so the
    // resets below are skipped.
    if (selectedFolder_ == id) return;
    write(selectedFolder_, std::move(id), Property::selectedFolder, changes);
    // Changing from folder a to b with the settings pane open and nothing expanded reports
    // selectedFolder and folderPane, but not expandedFolderPaths, which was already empty.
    write(folderPane_, FolderPagePane{FolderPagePane::files}, Property::folderPane, changes);
    write(expandedFolderPaths_, std::set<std::string>{}, Property::expandedFolderPaths, changes);
}

void Navigation::writeSelectedStorage(std::optional<std::string> id, Changes& changes) {
    // The same storage keeps its pane; only a different one, or none, goes back to the overview.
    if (selectedStorage_ == id) return;
    write(selectedStorage_, std::move(id), Property::selectedStorage, changes);
    write(storagePane_, StoragePagePane::overview, Property::storagePane, changes);
}

void Navigation::writeSheet(std::optional<Sheet> sheet, Changes& changes) {
    write(sheet_, sheet, Property::sheet, changes);
    // Tests the stored sheet after the write. Switching from one sheet to another keeps the path,
    // so a path may be set before its sheet is shown.
    if (!sheet_) write(newFolderPath_, std::optional<std::string>{}, Property::newFolderPath, changes);
}

void Navigation::setSelectedFolder(std::optional<std::string> id) {
    Changes changes;
    {
        std::lock_guard guard(lock_);
        writeSelectedFolder(std::move(id), changes);
    }
    tell(changes);
}

void Navigation::setSelectedStorage(std::optional<std::string> id) {
    Changes changes;
    {
        std::lock_guard guard(lock_);
        writeSelectedStorage(std::move(id), changes);
    }
    tell(changes);
}

void Navigation::setSheet(std::optional<Sheet> sheet) {
    Changes changes;
    {
        std::lock_guard guard(lock_);
        writeSheet(sheet, changes);
    }
    tell(changes);
}

void Navigation::openFolder(const std::string& id) {
    Changes changes;
    {
        std::lock_guard guard(lock_);
        // Section and selection change under one lock, so no reader sees the new section with the
        // old folder. Opening the folder already selected from another section reports the section
        // alone and keeps its page as it was.
        write(section_, Section{Section::folders}, Property::section, changes);
        writeSelectedFolder(id, changes);
    }
    tell(changes);
}

void Navigation::openStorage(const std::string& id) {
    Changes changes;
    {
        std::lock_guard guard(lock_);
        // As with folders, the section is listed first, so observers hear of it before the
        // selection.
        write(section_, Section{Section::storage}, Property::section, changes);
        writeSelectedStorage(id, changes);
    }
    tell(changes);
}

void Navigation::openSection(Section section) {
    Changes changes;
    {
        std::lock_guard guard(lock_);
        write(section_, section, Property::section, changes);
        // Only the opened section loses its selection. Going to activity keeps both, so a later
        // setSection to folders shows the same folder page again, whereas openSection shows the
        // list.
        if (section == Section::folders) writeSelectedFolder(std::nullopt, changes);
        if (section == Section::storage) writeSelectedStorage(std::nullopt, changes);
    }
    tell(changes);
}

void Navigation::back() {
    // The getter releases the lock before openSection takes it. In activity there is no selection
    // to clear, so this changes nothing.
    openSection(section());
}

void Navigation::present(Sheet sheet, const AppModel& model) {
    // The configuration is read before the lock is taken, so the model is not called while the
    // window state is held. Only newFolder is redirected; addStorage passes unchanged.
    if (sheet == Sheet::newFolder && model.config().providers.empty()) sheet = Sheet::addStorage;
    setSheet(sheet);
}

void Navigation::present(Sheet sheet) {
    present(sheet, AppModel::shared());
}

// Reads the section and its selection under one lock, so both belong to the same moment. With
// folder "a" open it gives "folders/a", on the list "folders/".
std::string Navigation::screenKey() const {
    std::lock_guard guard(lock_);
    switch (section_) {
    case Section::folders: return "folders/" + selectedFolder_.value_or("");
    case Section::storage: return "storage/" + selectedStorage_.value_or("");
    case Section::activity: return "activity";
    }
    return "activity";
}

int Navigation::observe(Observer observer) {
    std::lock_guard guard(lock_);
    // The counter only goes up from 1, so a stopped observer's token is not handed to a later one.
    const int token = next_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void Navigation::stopObserving(int token) {
    std::lock_guard guard(lock_);
    // An unknown or already stopped token erases nothing.
    observers_.erase(token);
}

void Navigation::tell(const Changes& changes) {
    if (changes.empty()) return;
    std::map<int, Observer> observers;
    {
        std::lock_guard guard(lock_);
        // The round runs over this copy, so an observer added or stopped during it takes effect
        // from the next round. Calls go property by property in the order written, and within each
        // by ascending token.
        observers = observers_;
    }
    // Outside the lock: an observer may read, write or stop observing.
    for (const auto property : changes)
        for (const auto& [token, observer] : observers) observer(property);
}

} // namespace vornhale
