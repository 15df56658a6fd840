#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/UI/ValueOption.hpp"

class QMenu;
class QAction;
class QScrollArea;
class QVBoxLayout;

namespace vornhale::ui {
class AppButton;
class DetailHeader;
class IconButton;
class SegmentsBase;
class StatusMark;
class TextLine;
class Toggle;
class ValueMenuBase;
} // namespace vornhale::ui

namespace vornhale::views {

class CapacityBar;

// One kept folder on a storage's page: its name and the bytes it keeps at the storage, the
// whole row a button that opens the folder's page; every row but the first has the list's
// hairline above it. Painted in one piece: a page may list many.
class StorageFolderRow : public QAbstractButton {
public:
    static constexpr int rowHeight = 34;
    StorageFolderRow(const RoomConfig& room, std::int64_t stored, bool hairlineAbove, QWidget* parent = nullptr);

    const std::string& folderID() const { return id_; }
    bool hairlineAbove() const { return hairline_; }
    QString name() const { return name_; }
    QString bytesText() const { return bytes_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string id_;
    QString name_;
    QString bytes_;
    bool hairline_;
};

// The upload, download and answer-time figures of a storage with the line saying when they
// were measured: on one row while they fit beside each other, else the line under the figures.
class MeasurementsBlock : public QWidget {
public:
    // `now` gives the date the measured line is written against.
    MeasurementsBlock(const ui::StorageSummary& summary, std::function<Date()> now, QWidget* parent = nullptr,
                      ui::UiClock& clock = ui::UiClock::shared());

    // (name, value) of Upload, Download and Response.
    std::vector<std::pair<QString, QString>> items() const;
    QString measuredText() const;
    bool isWide() const { return wide_; }
    // Writes the measured line afresh against the time now; the block's own timer does it every 30 s.
    void redrawMeasured();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool fits(int width) const;
    void place();

    std::optional<ProviderProbe> probe_;
    std::function<Date()> now_;
    QWidget* heading_;
    std::vector<QWidget*> items_;
    std::vector<std::pair<QString, QString>> texts_;
    ui::TextLine* measured_;
    ui::UiTimer timer_;
    bool wide_ = true;
};

// The page of one storage: its header with the test button and the actions menu, the pane
// switch with the storage's condition, and below a hairline the scrolling overview (capacity,
// the folders that use it, the connection measurements) or settings. The page follows the
// configuration, the statuses and the navigation's pane; every change goes through the model.
class StoragePage : public QWidget {
public:
    using Pane = StoragePagePane;
    static constexpr double columnWidth = 1080;

    StoragePage(ui::ModelBridge& bridge, const ProviderEntry& entry, QWidget* parent = nullptr,
                ui::UiClock& clock = ui::UiClock::shared());
    // With a bridge of its own, as the window's section maker builds it.
    StoragePage(AppModel& model, Navigation& navigation, const ProviderEntry& entry, QWidget* parent = nullptr);
    ~StoragePage() override;

    const ProviderEntry& entry() const { return entry_; }
    bool renaming() const { return renaming_; }
    bool testing() const { return testing_; }
    const std::optional<QString>& testError() const { return testError_; }
    bool confirmingRemoval() const { return confirmingRemoval_; }
    bool editingConnection() const { return editingConnection_; }
    bool copiedKey() const { return copiedKey_; }

    // ---- Actions.
    void startTest();
    void editConnection();
    void leaveAfterRemoval();
    // The new name, already trimmed and different from the current one.
    void renameStorage(const QString& name);
    void showRename();
    void showRemoval();
    void copyPublicKey(const QString& line);
    std::vector<RoomConfig> foldersUsingStorage() const;

    // ---- Texts.
    // The kind's summary for a storage named exactly like its kind, else the kind's title.
    static QString subtitleOf(const ProviderEntry& entry);
    // An answer time in whole milliseconds, or whole seconds from one second up ("45 ms"); "–"
    // without one.
    static QString responseText(std::optional<double> seconds);
    static QString measuredText(const std::optional<ProviderProbe>& probe, Date now);
    static std::vector<ui::ValueOption<std::int64_t>> reserveOptions(std::int64_t reserve);

    // ---- What the tests reach.
    ui::DetailHeader* header() const { return header_; }
    ui::AppButton* testButton() const;
    QAbstractButton* actionsButton() const { return actionsButton_; }
    QMenu* actionsMenu() const { return actionsMenu_; }
    ui::SegmentsBase* paneSwitch() const { return paneSwitch_; }
    QWidget* statusColumn() const { return statusColumn_; }
    ui::StatusMark* statusMark() const { return statusMark_; }
    // The message under the mark while waiting, or none.
    ui::TextLine* statusMessage() const { return statusMessage_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The scrolling column's children, top to bottom.
    std::vector<QWidget*> columnChildren() const;
    QWidget* conditionCard() const { return conditionCard_; }
    QWidget* errorBox() const { return errorBox_; }

    // Overview (none on the settings pane).
    ui::TextLine* spaceLabel() const { return spaceLabel_; }
    CapacityBar* capacityBar() const { return capacityBar_; }
    std::vector<QString> legendTexts() const { return legend_; }
    QWidget* noFolderText() const { return noFolder_; }
    QWidget* folderList() const { return folderList_; }
    std::vector<StorageFolderRow*> folderRows() const { return folderRows_; }
    MeasurementsBlock* measurements() const { return measurements_; }

    // Settings pane (none on the overview).
    ui::ValueMenuBase* reserveMenu() const { return reserveMenu_; }
    // Chooses a reserve option by its value, as the menu does.
    void chooseReserve(std::int64_t value);
    ui::Toggle* useSwitch() const { return useSwitch_; }
    QWidget* signInNote() const { return signInNote_; }
    // The connection rows as (label, value), in order, and whether a hairline stands above each.
    struct ConnectionRow {
        QString label;
        QString value;
        bool hairlineAbove = false;
        QString help;
        bool operator==(const ConnectionRow&) const = default;
    };
    std::vector<ConnectionRow> connectionRows() const { return connectionRows_; }
    ui::IconButton* copyKeyButton() const { return copyKey_; }
    ui::AppButton* editButton() const { return editButton_; }
    QString addedText() const { return added_; }

private:
    class TestButton;
    // A folder that lists the storage, with the bytes its status says it keeps there.
    struct FolderUse {
        RoomConfig room;
        std::int64_t stored = 0;
        bool operator==(const FolderUse&) const = default;
    };
    // What the scrolling column was built from.
    struct Column {
        ui::StorageSummary summary;
        std::vector<FolderUse> folders;
        Pane pane = Pane::overview;
        bool operator==(const Column&) const = default;
    };
    std::vector<FolderUse> folderUses() const;
    // A column without margins, its children `spacing` apart.
    static QVBoxLayout* stackIn(QWidget* box, int spacing);
    static QWidget* sectionContent();
    void follow();
    void buildHead(const ui::StorageSummary& summary);
    void followStatus(const ui::StorageSummary& summary);
    void buildColumn(Column wanted, bool toTop);
    void clearColumn();
    void buildOverview(QVBoxLayout& column, const ui::StorageSummary& summary);
    QWidget* capacitySection(const ui::StorageSummary& summary);
    QWidget* foldersSection(const std::vector<FolderUse>& folders);
    void buildSettings(QVBoxLayout& column, const ui::StorageSummary& summary);
    QWidget* settingsSection();
    QWidget* connectionSection(const ui::StorageSummary& summary);
    QWidget* detailRow(const QString& label, const QString& value, const QString& help = {}, int spacing = 12);
    QWidget* ownKeyRow(const QString& line, const QString& fingerprint);
    void saveChanged(ProviderEntry changed);
    void presentRemoval();
    void presentEditor();
    void presentRename();
    void refreshState();

    std::unique_ptr<ui::ModelBridge> ownBridge_;
    ui::ModelBridge& bridge_;
    ui::UiClock& clock_;
    ProviderEntry entry_;

    bool renaming_ = false;
    bool testing_ = false;
    std::optional<QString> testError_;
    bool confirmingRemoval_ = false;
    bool editingConnection_ = false;
    bool copiedKey_ = false;

    QVBoxLayout* headColumn_ = nullptr;
    QWidget* head_ = nullptr;
    ui::DetailHeader* header_ = nullptr;
    TestButton* testButton_ = nullptr;
    QAbstractButton* actionsButton_ = nullptr;
    QMenu* actionsMenu_ = nullptr;
    ui::SegmentsBase* paneSwitch_ = nullptr;
    QWidget* statusColumn_ = nullptr;
    ui::StatusMark* statusMark_ = nullptr;
    ui::TextLine* statusMessage_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* columnContent_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    std::optional<Pane> shownPane_;
    std::optional<Column> built_;
    QWidget* conditionCard_ = nullptr;
    QWidget* errorBox_ = nullptr;
    ui::TextLine* spaceLabel_ = nullptr;
    CapacityBar* capacityBar_ = nullptr;
    std::vector<QString> legend_;
    QWidget* noFolder_ = nullptr;
    QWidget* folderList_ = nullptr;
    std::vector<StorageFolderRow*> folderRows_;
    MeasurementsBlock* measurements_ = nullptr;
    ui::ValueMenuBase* reserveMenu_ = nullptr;
    std::function<void(std::int64_t)> chooseReserve_;
    ui::Toggle* useSwitch_ = nullptr;
    QWidget* signInNote_ = nullptr;
    std::vector<ConnectionRow> connectionRows_;
    ui::IconButton* copyKey_ = nullptr;
    ui::AppButton* editButton_ = nullptr;
    QString added_;
    std::vector<std::unique_ptr<ui::UiTimer>> keyChecks_;
};

} // namespace vornhale::views
