#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui {
class AppButton;
class ThemedLabel;
} // namespace vornhale::ui

namespace vornhale::views {

class LeavingDestinationChoice;
class SymbolMark;

// How far giving a folder back has got, read from the model's bookkeeping on every change:
// what comes back, what holds the work up and the one action that unblocks it (a destination
// to choose, or trying again), and Cancel, which keeps the folder after all.
class LeavingCard : public QWidget {
public:
    LeavingCard(ui::ModelBridge& bridge, const RoomConfig& room, QWidget* parent = nullptr,
                ui::UiClock& clock = ui::UiClock::shared());
    ~LeavingCard() override;

    QString title() const;
    QString subtitle() const;
    // "arrow.down.circle", or the warning symbol while a trouble holds the work up.
    const std::string& symbol() const { return symbol_; }
    // The action button shown ("Choose…" or "Try Again"), or none.
    ui::AppButton* actionButton() const;
    ui::AppButton* cancelButton() const { return cancel_; }
    // The bar: hidden, a share of 0 ... 1, or indeterminate (shown without a value).
    bool showsBar() const;
    std::optional<double> barValue() const;
    bool isChoosing() const { return choice_ != nullptr; }

    // Reads the model again.
    void follow();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Bar;
    void chooseDestination();

    ui::ModelBridge& bridge_;
    RoomConfig room_;
    std::string symbol_;
    SymbolMark* icon_;
    ui::ThemedLabel* title_;
    ui::ThemedLabel* subtitle_;
    ui::AppButton* choose_;
    ui::AppButton* tryAgain_;
    ui::AppButton* cancel_;
    Bar* bar_;
    std::unique_ptr<LeavingDestinationChoice> choice_;
};

} // namespace vornhale::views
