// The main window's navigation state: its rules, and that observers hear only of real changes.
#include <gtest/gtest.h>

#include <map>

#include "ModelFolders.hpp"
#include "Vornhale/Model/Navigation.hpp"

namespace vornhale::testing {
namespace {

using Property = Navigation::Property;
using Section = Navigation::Section;
using Sheet = Navigation::Sheet;

// Every call an observer of the navigation gets, in order.
class Heard {
public:
    // The callback holds this object's address and the navigation by reference, so the navigation
    // must be declared before its recorder: locals are destroyed in reverse order, and the
    // destructor still calls into it. Changes made before construction are not heard, which lets a
    // test prepare its state first.
    explicit Heard(Navigation& navigation) : navigation_(navigation) {
        token_ = navigation.observe([this](Property property) { calls_.push_back(property); });
    }
    // Without this the navigation would keep a callback that writes into a destroyed vector.
    ~Heard() { navigation_.stopObserving(token_); }
    const std::vector<Property>& calls() const { return calls_; }
    void reset() { calls_.clear(); }

private:
    Navigation& navigation_;
    int token_ = 0;
    std::vector<Property> calls_;
};

TEST(NavigationState, AFreshOneShowsTheFoldersListAndNothingElse) {
    Navigation navigation;
    EXPECT_EQ(navigation.section(), Section::folders);
    EXPECT_EQ(navigation.selectedFolder(), std::nullopt);
    EXPECT_EQ(navigation.selectedStorage(), std::nullopt);
    EXPECT_EQ(navigation.folderPane(), FolderPagePane::files);
    EXPECT_TRUE(navigation.expandedFolderPaths().empty());
    EXPECT_EQ(navigation.storagePane(), StoragePagePane::overview);
    EXPECT_EQ(navigation.foldersScrollID(), std::nullopt);
    EXPECT_EQ(navigation.storageScrollID(), std::nullopt);
    EXPECT_EQ(navigation.sheet(), std::nullopt);
    EXPECT_EQ(navigation.newFolderPath(), std::nullopt);
    EXPECT_FALSE(navigation.showsSuggestions());
    EXPECT_EQ(navigation.notice(), std::nullopt);
    // The key keeps its slash when no folder is selected, so the list and a folder's page have
    // different keys: "folders/" against "folders/f1".
    EXPECT_EQ(navigation.screenKey(), "folders/");
}

// Turning a section to its text and back must give the same section. The lookup does not fold case
// or accept unknown words: "Folders" and "sheet" both give no value instead of a default.
TEST(NavigationState, SectionsAndSheetsByTheirTexts) {
    EXPECT_EQ(Navigation::allSections(), (std::vector<Section>{Section::folders, Section::storage, Section::activity}));
    for (const auto section : Navigation::allSections())
        EXPECT_EQ(Navigation::sectionFrom(Navigation::toString(section)), section);
    EXPECT_EQ(Navigation::title(Section::storage), "Storage");
    EXPECT_EQ(Navigation::sectionFrom("Folders"), std::nullopt) << "raw values are exact";
    EXPECT_EQ(Navigation::sheetFrom("addStorage"), Sheet::addStorage);
    EXPECT_EQ(Navigation::sheetFrom("newFolder"), Sheet::newFolder);
    EXPECT_EQ(Navigation::sheetFrom("sheet"), std::nullopt);
}

// The values written here are the ones a fresh navigation already holds, so a setter has to
// compare before it tells its observers. The last two calls belong to the same rule: the folders
// section is already shown with nothing selected, which leaves openSection and back nothing to
// change.
TEST(NavigationState, EqualWritesTellNobody) {
    Navigation navigation;
    Heard heard(navigation);
    navigation.setSection(Section::folders);
    navigation.setSelectedFolder(std::nullopt);
    navigation.setSelectedStorage(std::nullopt);
    navigation.setFolderPane(FolderPagePane::files);
    navigation.setExpandedFolderPaths({});
    navigation.setStoragePane(StoragePagePane::overview);
    navigation.setFoldersScrollID(std::nullopt);
    navigation.setStorageScrollID(std::nullopt);
    navigation.setSheet(std::nullopt);
    navigation.setNewFolderPath(std::nullopt);
    navigation.setShowsSuggestions(false);
    navigation.setNotice(std::nullopt);
    navigation.openSection(Section::folders);
    navigation.back();
    EXPECT_TRUE(heard.calls().empty());

    navigation.setNotice(Navigation::Notice{"Done", fs::path("/home/a/b.txt")});
    // The first notice was a real change and has been heard; dropping that call leaves the
    // recorder to show just what the equal one causes. Equality is by content, as the second
    // notice is a separate object with the same text and path.
    heard.reset();
    navigation.setNotice(Navigation::Notice{"Done", fs::path("/home/a/b.txt")});
    EXPECT_TRUE(heard.calls().empty()) << "an equal notice does not show the toast again";
    navigation.setNotice(Navigation::Notice{"Done", std::nullopt});
    EXPECT_EQ(heard.calls(), std::vector<Property>{Property::notice}) << "a notice without its file differs";
}

TEST(NavigationState, OpeningTheSelectedFolderAgainChangesNothing) {
    Navigation navigation;
    navigation.openFolder("f1");
    navigation.setFolderPane(FolderPagePane::settings);
    Heard heard(navigation);
    // The pane goes back to the files when the selected folder changes, not whenever a folder is
    // opened. A reset on every call would take the user off the settings of the folder already
    // shown.
    navigation.openFolder("f1");
    EXPECT_TRUE(heard.calls().empty());
    EXPECT_EQ(navigation.folderPane(), FolderPagePane::settings);
}

TEST(NavigationState, AnotherFolderShowsItsFilesWithNothingExpanded) {
    Navigation navigation;
    navigation.setSection(Section::activity);
    // Opening the first folder already moves the section from activity to folders. That is why
    // opening the second one below tells of no section change.
    navigation.openFolder("f1");
    navigation.setFolderPane(FolderPagePane::settings);
    navigation.setExpandedFolderPaths({"atlas", "atlas/src"});
    Heard heard(navigation);
    navigation.openFolder("f2");
    // The order counts too: the selection is told first, then what follows from it. The pane falls
    // from settings to files and the two expanded paths are dropped, so all three properties
    // really change.
    EXPECT_EQ(heard.calls(), (std::vector<Property>{Property::selectedFolder, Property::folderPane,
                                                    Property::expandedFolderPaths}));
    EXPECT_EQ(navigation.selectedFolder(), "f2");
    EXPECT_EQ(navigation.folderPane(), FolderPagePane::files);
    EXPECT_TRUE(navigation.expandedFolderPaths().empty());

    // Only what was not reset already is told.
    heard.reset();
    // Writing the selection directly has the same consequences as openFolder. Here the pane is
    // already files and the expanded set already empty, so one call remains of the three above.
    navigation.setSelectedFolder("f3");
    EXPECT_EQ(heard.calls(), std::vector<Property>{Property::selectedFolder});
}

TEST(NavigationState, AnotherStorageShowsItsOverviewAndTheSectionMovesOnce) {
    Navigation navigation;
    navigation.openStorage("s1");
    navigation.setStoragePane(StoragePagePane::settings);
    Heard heard(navigation);
    navigation.openStorage("s2");
    EXPECT_EQ(heard.calls(), (std::vector<Property>{Property::selectedStorage, Property::storagePane}));
    EXPECT_EQ(navigation.storagePane(), StoragePagePane::overview);

    // The plain section write leaves s2 selected. Opening s2 again therefore differs in the
    // section alone, and the storage's pane is not reset.
    navigation.setSection(Section::folders);
    heard.reset();
    navigation.openStorage("s2");
    EXPECT_EQ(heard.calls(), std::vector<Property>{Property::section});
}

// Both pages stay selected while the section moves between them, and the screen key is built from
// the current section and that section's own selection. The activity has no selection, so its key
// has no slash.
TEST(NavigationState, WritingTheSectionKeepsEverySelection) {
    Navigation navigation;
    navigation.openFolder("f1");
    navigation.openStorage("s1");
    navigation.setSection(Section::folders);
    EXPECT_EQ(navigation.selectedFolder(), "f1");
    EXPECT_EQ(navigation.selectedStorage(), "s1");
    EXPECT_EQ(navigation.screenKey(), "folders/f1");
    navigation.setSection(Section::storage);
    EXPECT_EQ(navigation.screenKey(), "storage/s1");
    navigation.setSection(Section::activity);
    EXPECT_EQ(navigation.screenKey(), "activity");
    // A selection can be cleared while another section is shown; the key shows it once the storage
    // section is back.
    navigation.setSelectedStorage(std::nullopt);
    navigation.setSection(Section::storage);
    EXPECT_EQ(navigation.screenKey(), "storage/");
}

TEST(NavigationState, OpeningASectionOrGoingBackShowsItsList) {
    Navigation navigation;
    navigation.openFolder("f1");
    navigation.openStorage("s1");
    Heard heard(navigation);
    // Opening the storage left the section at storage, so this call changes two things: the
    // section, and the folder that was still selected in it. Opening a section differs from
    // setSection in this clearing of the selection.
    navigation.openSection(Section::folders);
    EXPECT_EQ(heard.calls(), (std::vector<Property>{Property::section, Property::selectedFolder}));
    EXPECT_EQ(navigation.selectedFolder(), std::nullopt);
    EXPECT_EQ(navigation.selectedStorage(), "s1") << "the other section's page stays";

    heard.reset();
    navigation.openSection(Section::folders);
    EXPECT_TRUE(heard.calls().empty());

    navigation.setSection(Section::storage);
    heard.reset();
    // Going back clears the selection of the current section and leaves the section itself alone,
    // so a single property is told.
    navigation.back();
    EXPECT_EQ(heard.calls(), (std::vector<Property>{Property::selectedStorage}));
    EXPECT_EQ(navigation.selectedStorage(), std::nullopt);

    navigation.setSection(Section::activity);
    heard.reset();
    navigation.back();
    EXPECT_TRUE(heard.calls().empty()) << "the activity has no page to leave";
}

// Clearing the sheet has a second effect, forgetting the proposed path, and that effect may not
// hang on whether a sheet was shown. An early return for an equal sheet would leave the path
// behind for the next new-folder sheet.
TEST(NavigationState, NoSheetForgetsTheProposedPathEvenWhenThereWasNone) {
    Navigation navigation;
    navigation.setNewFolderPath("/home/a/Projects");
    navigation.setSheet(Sheet::newFolder);
    EXPECT_EQ(navigation.newFolderPath(), "/home/a/Projects") << "set before the sheet, it stays while shown";
    Heard heard(navigation);
    navigation.setSheet(std::nullopt);
    EXPECT_EQ(heard.calls(), (std::vector<Property>{Property::sheet, Property::newFolderPath}));
    EXPECT_EQ(navigation.newFolderPath(), std::nullopt);

    // No sheet is shown at this point, so the write of no sheet is an equal one. Just the path
    // changes, and just the path is told.
    navigation.setNewFolderPath("/home/a/Music");
    heard.reset();
    navigation.setSheet(std::nullopt);
    EXPECT_EQ(heard.calls(), std::vector<Property>{Property::newFolderPath});
    EXPECT_EQ(navigation.newFolderPath(), std::nullopt);

    // The same sheet can be asked for again at once.
    navigation.setSheet(Sheet::addStorage);
    // Asking for the sheet that is still set would be an equal write and tell nobody. Clearing it
    // in between makes the next request a change that observers hear.
    navigation.setSheet(std::nullopt);
    heard.reset();
    navigation.setSheet(Sheet::addStorage);
    EXPECT_EQ(heard.calls(), std::vector<Property>{Property::sheet});
}

TEST(NavigationState, ObserversSeeTheConsequencesAlreadyStored) {
    Navigation navigation;
    navigation.openFolder("f1");
    navigation.setFolderPane(FolderPagePane::settings);
    std::map<Property, FolderPagePane> paneSeen;
    // The observer reads the pane during the call, not afterwards. Selecting f2 first tells of the
    // selection, and by then the pane must already be files; storing it after telling would record
    // settings under that key. The map ends with two entries, for the selection and the pane,
    // because no paths were expanded.
    const int token = navigation.observe([&](Property property) { paneSeen[property] = navigation.folderPane(); });
    navigation.setSelectedFolder("f2");
    navigation.stopObserving(token);
    EXPECT_EQ(paneSeen.at(Property::selectedFolder), FolderPagePane::files);
    navigation.setSelectedFolder("f3");
    EXPECT_EQ(paneSeen.size(), 2u) << "no call once stopped";
}

// These tests need a model as well, because present looks at the configured storages before it
// chooses a sheet; the tests above do without one.
class NavigationPresenting : public ModelFolders {};

TEST_F(NavigationPresenting, AFolderCannotBeKeptBeforeAStorageExists) {
    Navigation navigation;
    // With no storage configured, the request for a new folder is answered with the sheet that
    // adds a storage.
    navigation.present(Sheet::newFolder, *model);
    EXPECT_EQ(navigation.sheet(), Sheet::addStorage);
    navigation.setSheet(std::nullopt);

    AppConfig config = model->config();
    config.providers.push_back(diskEntry("disk-1", storage));
    // The same navigation now gives another answer, so the storages are looked up in the model at
    // the time of the call and not remembered from the first one.
    model->setConfig(config);
    navigation.present(Sheet::newFolder, *model);
    EXPECT_EQ(navigation.sheet(), Sheet::newFolder);
    navigation.present(Sheet::addStorage, *model);
    EXPECT_EQ(navigation.sheet(), Sheet::addStorage);
}

} // namespace
} // namespace vornhale::testing
