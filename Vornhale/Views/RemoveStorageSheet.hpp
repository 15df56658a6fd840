#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/SheetFrame.hpp"

class QVBoxLayout;

namespace vornhale::ui {
class AppButton;
}

namespace vornhale::views {

// Confirms the removal of a storage: which kept folders use it and how much each keeps there,
// refusing while some files exist only there, and what becomes of the content already at the
// storage. The model removes; the sheet shows its refusal inline and stays open.
class RemoveStorageSheet : public ui::SheetFrame {
public:
    // One kept folder's relation to the storage.
    struct Use {
        RoomConfig room;
        std::int64_t stored = 0;   // bytes the folder keeps at the storage
        std::int64_t onlyHere = 0; // bytes of its freed files whose content lies only there
        bool hasOtherStorage = false;
        bool operator==(const Use&) const = default;
    };

    RemoveStorageSheet(ui::ModelBridge& bridge, const ProviderEntry& entry, std::function<void()> onRemoved,
                       QWidget* parent = nullptr);

    // Worked out afresh from the configuration and the statuses the model holds now.
    static std::vector<Use> uses(const AppModel& model, const std::string& storageID);
    static std::optional<Use> use(const AppModel& model, const std::string& storageID, const RoomConfig& room);
    std::vector<Use> uses() const;

    void remove();
    void cancel();

    // What the sheet shows now.
    const std::optional<QString>& error() const { return error_; }
    // The callout's text, or empty without one.
    QString calloutText() const { return callout_; }
    // The no-use text, or empty while folders use the storage.
    QString noUseText() const { return noUse_; }
    // The left-as-is note, or empty.
    QString leftAsIsText() const { return leftAsIs_; }
    // Each row: the folder's name, its detail line (empty for none) and its byte text.
    struct Row {
        QString name;
        QString detail;
        bool detailIsDanger = false;
        QString bytes;
        bool hairlineAbove = false;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows() const { return rows_; }
    ui::AppButton* cancelButton() const { return cancel_; }
    ui::AppButton* removeButton() const { return remove_; }

    static QString calloutFor(const std::vector<Use>& uses);

private:
    struct Parts;
    RemoveStorageSheet(ui::ModelBridge& bridge, const ProviderEntry& entry, std::function<void()> onRemoved,
                       Parts parts, QWidget* parent);
    void follow();

    ui::ModelBridge& bridge_;
    ProviderEntry entry_;
    std::function<void()> onRemoved_;
    std::optional<QString> error_;
    QWidget* content_;
    QVBoxLayout* column_;
    ui::AppButton* cancel_;
    ui::AppButton* remove_;
    QString callout_;
    QString noUse_;
    QString leftAsIs_;
    std::vector<Row> rows_;
};

} // namespace vornhale::views
