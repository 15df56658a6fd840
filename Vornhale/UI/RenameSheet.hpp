#pragma once

#include <functional>

#include "Vornhale/UI/SheetFrame.hpp"

namespace vornhale::ui {

class AppButton;
class InputField;

// Renames a folder or a storage: the name field starts at the current name; Rename is enabled
// while the trimmed name is not empty and differs from it. Saving closes the sheet.
class RenameSheet : public SheetFrame {
public:
    RenameSheet(const QString& title, const QString& current, std::function<void(const QString&)> save,
                QWidget* parent = nullptr);

    // Without tabs and Unicode space separators at either end; line breaks stay.
    static QString trimmedName(const QString& name);

    bool canRename() const;
    InputField* field() const { return field_; }
    AppButton* cancelButton() const { return cancel_; }
    AppButton* renameButton() const { return rename_; }

private:
    struct Parts {
        InputField* field;
        AppButton* cancel;
        AppButton* rename;
    };
    static Parts makeParts(const QString& current);
    RenameSheet(Parts parts, const QString& title, const QString& current, std::function<void(const QString&)> save,
                QWidget* parent);

    void commit();
    void nameChanged();

    QString current_;
    std::function<void(const QString&)> save_;
    InputField* field_;
    AppButton* cancel_;
    AppButton* rename_;
};

} // namespace vornhale::ui
