#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vornhale {

class AppModel;

// The panes of a kept folder's page and of a storage's page.
enum class FolderPagePane { files, settings };
enum class StoragePagePane { overview, settings };

// What the main window shows: the section, the folder or storage whose page is open, that
// page's pane, the expanded directories and scroll positions, the sheet and the notice. One per
// process; callable from any thread (the model's tasks set the notice), observers called on the
// writing thread once the write and its consequences are stored, one call per property that
// really changed.
class Navigation {
public:
    enum class Section { folders, storage, activity };
    enum class Sheet { newFolder, addStorage };
    struct Notice {
        std::string text;
        std::optional<std::filesystem::path> url; // a file the toast can show in the file manager
        bool operator==(const Notice&) const = default;
    };
    enum class Property {
        section,
        selectedFolder,
        selectedStorage,
        folderPane,
        expandedFolderPaths,
        storagePane,
        foldersScrollID,
        storageScrollID,
        sheet,
        newFolderPath,
        showsSuggestions,
        notice,
    };
    using Observer = std::function<void(Property property)>;

    Navigation() = default;
    Navigation(const Navigation&) = delete;
    Navigation& operator=(const Navigation&) = delete;

    static Navigation& shared();

    static const std::vector<Section>& allSections();
    static std::string_view toString(Section section);
    static std::optional<Section> sectionFrom(std::string_view text);
    static std::string_view toString(Sheet sheet);
    static std::optional<Sheet> sheetFrom(std::string_view text);
    // "Folders", "Storage", "Activity".
    static std::string title(Section section);

    Section section() const;
    std::optional<std::string> selectedFolder() const;
    std::optional<std::string> selectedStorage() const;
    FolderPagePane folderPane() const;
    std::set<std::string> expandedFolderPaths() const;
    StoragePagePane storagePane() const;
    std::optional<std::string> foldersScrollID() const;
    std::optional<std::string> storageScrollID() const;
    std::optional<Sheet> sheet() const;
    std::optional<std::string> newFolderPath() const;
    bool showsSuggestions() const;
    std::optional<Notice> notice() const;

    void setSection(Section section);
    // Another folder resets the page: the files pane, nothing expanded.
    void setSelectedFolder(std::optional<std::string> id);
    // Another storage shows its overview.
    void setSelectedStorage(std::optional<std::string> id);
    void setFolderPane(FolderPagePane pane);
    void setExpandedFolderPaths(std::set<std::string> paths);
    void setStoragePane(StoragePagePane pane);
    void setFoldersScrollID(std::optional<std::string> id);
    void setStorageScrollID(std::optional<std::string> id);
    // With no sheet the proposed folder path is forgotten, even when there was none before.
    void setSheet(std::optional<Sheet> sheet);
    void setNewFolderPath(std::optional<std::string> path);
    void setShowsSuggestions(bool shows);
    void setNotice(std::optional<Notice> notice);

    void openFolder(const std::string& id);
    void openStorage(const std::string& id);
    // The section, back at its list.
    void openSection(Section section);
    // The back button and choosing the shown tab again: the section's list.
    void back();
    // A new folder asked for while `model` has no storage presents adding a storage instead.
    void present(Sheet sheet, const AppModel& model);
    void present(Sheet sheet);

    // "folders/<id>", "storage/<id>" (nothing after the slash without a selection) or "activity".
    std::string screenKey() const;

    int observe(Observer observer);
    void stopObserving(int token);

private:
    using Changes = std::vector<Property>;
    template <typename Value> void write(Value& field, Value value, Property property, Changes& changes) {
        if (field == value) return;
        field = std::move(value);
        changes.push_back(property);
    }
    void writeSelectedFolder(std::optional<std::string> id, Changes& changes);
    void writeSelectedStorage(std::optional<std::string> id, Changes& changes);
    void writeSheet(std::optional<Sheet> sheet, Changes& changes);
    void tell(const Changes& changes);

    mutable std::mutex lock_;
    Section section_ = Section::folders;
    std::optional<std::string> selectedFolder_;
    std::optional<std::string> selectedStorage_;
    FolderPagePane folderPane_ = FolderPagePane::files;
    std::set<std::string> expandedFolderPaths_;
    StoragePagePane storagePane_ = StoragePagePane::overview;
    std::optional<std::string> foldersScrollID_;
    std::optional<std::string> storageScrollID_;
    std::optional<Sheet> sheet_;
    std::optional<std::string> newFolderPath_;
    bool showsSuggestions_ = false;
    std::optional<Notice> notice_;
    std::map<int, Observer> observers_;
    int next_ = 1;
};

} // namespace vornhale
