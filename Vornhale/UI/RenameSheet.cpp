/*
 * Builds a sheet with a name field and two buttons and hands the trimmed name to a callback. Each
 * edit runs nameChanged, which enables Rename by canRename; the Rename button and the field's
 * submit both end in commit, which saves and then dismisses the sheet.
 */
#include "Vornhale/UI/RenameSheet.hpp"

#include <unicode/uchar.h>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/SheetHost.hpp"

namespace vornhale::ui {

namespace {

// The separator category takes in the no-break space as well as the plain one.
bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

} // namespace

RenameSheet::Parts RenameSheet::makeParts(const QString& current) {
    return {new InputField(QStringLiteral("Name"), current, {.focusedFirst = true}),
            new AppButton(QStringLiteral("Cancel"), {AppButtonStyle::Kind::secondary, false, true}),
            new AppButton(QStringLiteral("Rename"), {AppButtonStyle::Kind::primary, false, true})};
}

// The base class needs the field and buttons in its own constructor, before any member here
// exists, so they are made first and passed on as parts.
RenameSheet::RenameSheet(const QString& title, const QString& current, std::function<void(const QString&)> save,
                         QWidget* parent)
    : RenameSheet(makeParts(current), title, current, std::move(save), parent) {}

RenameSheet::RenameSheet(Parts parts, const QString& title, const QString& current,
                         std::function<void(const QString&)> save, QWidget* parent)
    : SheetFrame(title, std::nullopt, 400, parts.field, {nullptr, parts.cancel, parts.rename}, parent),
      current_(current), save_(std::move(save)), field_(parts.field), cancel_(parts.cancel), rename_(parts.rename) {
    field_->setText(current_);
    cancel_->setRole(ButtonRole::cancel);
    rename_->setRole(ButtonRole::defaultAction);
    connect(cancel_, &QAbstractButton::clicked, this, [this] { SheetHost::dismissContaining(*this); });
    connect(rename_, &QAbstractButton::clicked, this, [this] { commit(); });
    connect(field_, &InputField::submitted, this, [this] { commit(); });
    connect(field_, &InputField::textChanged, this, [this] { nameChanged(); });
    // The field was filled before its signal was connected, so the button's first state is set by
    // hand.
    nameChanged();
}

// Works on whole code points, so a surrogate pair is never split; a name of blanks alone comes out
// empty.
QString RenameSheet::trimmedName(const QString& name) {
    const QList<uint> points = name.toUcs4();
    qsizetype first = 0;
    qsizetype last = points.size();
    while (first < last && isBlank(points[first])) ++first;
    while (last > first && isBlank(points[last - 1])) --last;
    const QList<uint> kept = points.mid(first, last - first);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size());
}

bool RenameSheet::canRename() const {
    const QString trimmed = trimmedName(field_->text());
    // Compared with the untrimmed current name: if that is "a " with a trailing space, the
    // untouched field already counts as a change to "a".
    return !trimmed.isEmpty() && trimmed != current_;
}

void RenameSheet::nameChanged() { rename_->setEnabled(canRename()); }

void RenameSheet::commit() {
    const QString trimmed = trimmedName(field_->text());
    // Checked again because submitting from the field does not pass through the Rename button and
    // its disabled state.
    if (trimmed.isEmpty() || trimmed == current_) return;
    if (save_) save_(trimmed);
    SheetHost::dismissContaining(*this);
}

} // namespace vornhale::ui
