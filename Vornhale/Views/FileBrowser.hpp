#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QWidget>

#include "Vornhale/Model/FolderRequest.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "core/record/IndexedDirectoryEntry.hpp"

class QAbstractScrollArea;
class QMenu;

namespace vornhale::views {

class FileBrowserRow;
class FileBrowserPlaceholder;
class ViewTask;

// The files pane of a kept folder's page: the folder's indexed files as a tree read one level
// at a time from its state database, folders opening in place below their own row, each row
// with its size and where its content is. The levels on screen are read again in the
// background (every 20 s, every 5 s after a failure, within 2 s of a settled request), and
// only a level that really changed is drawn again. Only the rows in or near the viewport
// are built; scrolling hands rows that leave it the lines that come in.
class FileBrowser : public QWidget {
public:
    static constexpr int rowHeight = 38;
    static constexpr int columnWidth = 1180;
    static constexpr int columnMargin = 24;
    static constexpr int headerHeight = 30;
    static constexpr int columnGap = 20;
    static constexpr int sizeWidth = 104;
    static constexpr int availabilityWidth = 168;
    static constexpr int slotWidth = 17;
    static constexpr int slotGap = 8;
    static constexpr int indentStep = 17;
    static constexpr int deepestIndent = 12;
    // Seconds to the next read of a level after a good read and after a failed one, and
    // between passes.
    static constexpr double goodReadWait = 20;
    static constexpr double failedReadWait = 5;
    static constexpr double passWait = 2;

    // One line of the list: an entry, or a placeholder for a level with nothing to show.
    struct Row {
        std::string path;
        int depth = 0;
        std::optional<IndexedDirectoryEntry> entry;
        // The path, then "/" for a folder, nothing for a file and "//" for a placeholder.
        std::string id() const;
        bool operator==(const Row&) const = default;
    };

    enum class Availability { onlyOnMac, waitingToUpload, macAndStorage, inStorageOnly, mixed };
    static Availability availability(IndexedDirectoryEntry::Places places);
    static QString availabilityText(Availability availability);
    static std::string availabilitySymbol(Availability availability);

    FileBrowser(ui::ModelBridge& bridge, std::string roomID, QWidget* parent = nullptr,
                ui::UiClock& clock = ui::UiClock::shared());
    ~FileBrowser() override;

    const std::string& roomID() const { return roomID_; }

    // The rows as the state and the open set give them now, top to bottom.
    std::vector<Row> rows() const;
    // The walk behind rows(): the level's entries, each open folder's contents right below it.
    void appendRows(const std::string& under, int depth, std::vector<Row>& into) const;

    // The text of a row's pending work, or none when its availability shows.
    std::optional<QString> pendingWork(const std::string& path, IndexedDirectoryEntry::Places places) const;
    // The placeholder's text for a level.
    QString placeholderText(const std::string& path) const;
    // Opens a closed folder or closes an open one together with every folder open inside it.
    void toggle(const std::string& path, bool expanded);
    // The menu of an entry row: free, free all (folders), download; disabled items kept.
    std::unique_ptr<QMenu> menu(const Row& row);

    // State, for the views that place the browser and for tests.
    const std::map<std::string, std::vector<IndexedDirectoryEntry>>& levels() const { return levels_; }
    const std::map<std::string, double>& nextRefresh() const { return nextRefresh_; }
    const std::set<std::string>& failed() const { return failed_; }
    // A read of the live task is under way.
    bool isReading() const;
    // How many reads of a level have been answered since the browser was made.
    int readsOf(const std::string& path) const;

    QWidget* header() const;
    QAbstractScrollArea* scrollArea() const;
    // The lines built now, top to bottom, and the entry row showing a path (none off screen).
    std::vector<QWidget*> builtLines() const;
    FileBrowserRow* rowOf(const std::string& path, bool isDirectory) const;
    std::vector<FileBrowserPlaceholder*> placeholders() const;

    // The content column in a width: at most 1180 wide, 24 a side, centred.
    static QRect contentColumn(int width);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Header;
    class List;
    void startTask();
    void stopTask();
    void pass();
    void readNext();
    void answered(const std::string& path, std::vector<IndexedDirectoryEntry> entries);
    void failedRead(const std::string& path);
    void requestsChanged();
    void showRows();
    void placeHeader();
    std::vector<FolderRequest> requests() const;
    static std::optional<QString> pendingWork(const std::vector<FolderRequest>& pending, const std::string& path,
                                              IndexedDirectoryEntry::Places places);

    ui::ModelBridge& bridge_;
    std::string roomID_;
    ui::UiClock& clock_;

    std::map<std::string, std::vector<IndexedDirectoryEntry>> levels_;
    std::map<std::string, double> nextRefresh_;
    std::set<std::string> failed_;

    // The live task's paths (the root, then the open set in plain order) and its pass.
    std::vector<std::string> pathList_;
    std::set<std::string> wanted_;
    std::size_t nextIndex_ = 0;
    double passNow_ = 0;
    ViewTask* task_;
    ui::UiTimer sleep_;
    std::size_t requestCount_ = 0;
    std::map<std::string, int> reads_;

    Header* header_;
    List* list_;
};

} // namespace vornhale::views
