#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QAbstractButton>
#include <QWidget>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/Model/ProviderKindInfo.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Motion.hpp"

class QVBoxLayout;

namespace vornhale::ui {
class AppButton;
class ModelBridge;
class SheetFrame;
} // namespace vornhale::ui

namespace vornhale::views {

class StorageForm;

// One kind of storage in the picker: its tile, title and two lines of summary on a card whose
// outline turns to the accent while the pointer is over it.
class KindCard : public QAbstractButton {
public:
    KindCard(const ProviderKindInfo& info, QWidget* parent = nullptr);
    const ProviderKindInfo& info() const { return info_; }
    bool isHovering() const { return hovering_; }
    // The outline's share of the way to the hover colour.
    double outlineShare() const { return outline_.value(); }
    // The summary's lines as drawn at the card's width: two at most, the second cut with an
    // ellipsis when more would follow.
    QStringList summaryLines() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    ProviderKindInfo info_;
    bool hovering_ = false;
    ui::Animation outline_;
    ui::RepaintWhileMoving repaint_;
};

// The sheet that adds a storage (kind picker, form, result) or edits the connection of one
// (its form, then the result). It stores nothing itself: the form saves before handing over.
class StorageSheet : public QWidget {
public:
    struct Kinds {};
    struct Form {
        ProviderKind kind;
    };
    struct Done {
        std::string name;
        ProviderProbe probe;
        bool added = false;
    };
    using Step = std::variant<Kinds, Form, Done>;

    StorageSheet(AppModel& model, Navigation& navigation, std::optional<ProviderEntry> editing = std::nullopt,
                 QWidget* parent = nullptr);
    ~StorageSheet() override;

    const Step& step() const { return step_; }
    void setStep(Step step);

    // The step shown now and what the tests reach of it.
    ui::SheetFrame* frame() const { return frame_; }
    StorageForm* form() const { return form_; }
    std::vector<KindCard*> cards() const { return cards_; }
    // The cards' kinds, row by row.
    std::vector<std::vector<ProviderKind>> cardRows() const;
    // The result's figures as (value, label), Space, Upload, Download.
    std::vector<std::pair<QString, QString>> figures() const { return figures_; }
    QString footerNote() const { return footerNote_; }
    std::vector<ui::AppButton*> footerButtons() const { return buttons_; }

    // The Space figure of a quota: (value, label).
    static std::pair<QString, QString> spaceFigure(const ProviderQuota& quota);

private:
    QWidget* picker();
    QWidget* result(const Done& done);
    void dismiss();
    void followConfig();

    AppModel& model_;
    Navigation& navigation_;
    std::optional<ProviderEntry> editing_;
    std::unique_ptr<ui::ModelBridge> bridge_;
    Step step_;
    QVBoxLayout* layout_;
    QWidget* shown_ = nullptr;
    ui::SheetFrame* frame_ = nullptr;
    StorageForm* form_ = nullptr;
    std::vector<KindCard*> cards_;
    std::vector<std::vector<ProviderKind>> rows_;
    std::vector<std::pair<QString, QString>> figures_;
    QString footerNote_;
    std::vector<ui::AppButton*> buttons_;
    bool resultHadRooms_ = false;
};

} // namespace vornhale::views
