#pragma once

#include <functional>

#include "Vornhale/Model/ActionPhase.hpp"
#include "Vornhale/UI/AppButton.hpp"

namespace vornhale::ui {

class Spinner;

// A button for a longer action showing whether it can run, runs or has just finished; as wide
// as the widest of its three contents in every phase. Its owner sets the phase.
class ActionButton : public AppButton {
public:
    struct Texts {
        QString title;
        QString working;
        QString done;
        QString help;
        QString doneHelp;
    };

    ActionButton(ActionPhase phase, Texts texts, AppButtonStyle::Kind kind, bool compact, std::function<void()> action,
                 QWidget* parent = nullptr);

    const ActionPhase& phase() const { return phase_; }
    void setPhase(ActionPhase phase);

protected:
    QSizeF contentSize() const override;
    void paintContent(QPainter& painter, const QRectF& area) override;

private:
    double fontSize() const;
    double titleWidth(const QString& text) const;
    double workingWidth() const;
    double doneWidth() const;

    ActionPhase phase_;
    Texts texts_;
    AppButtonStyle::Kind kind_;
    bool compact_;
    Spinner* spinner_;
};

} // namespace vornhale::ui
