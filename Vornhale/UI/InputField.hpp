#pragma once

#include <QWidget>

#include "Vornhale/UI/ControlPainting.hpp"

class QLineEdit;

namespace vornhale::ui {

class ChoiceCard;

// A one-line text in the placeholder colour, BodyLargeFont and InkTertiary, clear when not
// shown; clicks pass through it and assistive technology does not see it.
class ColumnTitle : public ThemedLabel {
public:
    ColumnTitle(const QString& text, bool shown, QWidget* parent = nullptr);
    bool isShown() const { return shown_; }
    void setShown(bool shown);

private:
    bool shown_;
};

ColumnTitle* columnTitle(const QString& text, bool shown, QWidget* parent = nullptr);

struct InputFieldOptions {
    QString help{}; // none when empty
    bool isSecret = false;
    bool isMono = false;
    bool focusedFirst = false; // takes focus when it first appears
};

// A titled one-line field (secret: masked) in a choice card selected while it has focus, the
// prompt laid over it while it is empty, and a help line under it when there is one. Return
// emits submitted.
class InputField : public QWidget {
    Q_OBJECT

public:
    InputField(const QString& title, const QString& prompt, InputFieldOptions options = {}, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    bool isFocused() const;

    QLineEdit* lineEdit() const { return edit_; }
    ChoiceCard* card() const { return card_; }
    ColumnTitle* prompt() const { return prompt_; }
    // None when the help is empty.
    QWidget* helpLine() const { return help_; }

signals:
    void textChanged(const QString& text);
    void submitted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void placePrompt();

    InputFieldOptions options_;
    ChoiceCard* card_;
    QLineEdit* edit_;
    ColumnTitle* prompt_;
    QWidget* help_ = nullptr;
    bool appeared_ = false;
};

} // namespace vornhale::ui
