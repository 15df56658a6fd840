/*
 * Shows the title of the chosen value as a button and opens a checkable menu to change it. The
 * selection is not kept here: painting and opening both ask selectedIndex(), and a pick goes to
 * choose() and then refresh(). Whoever changes the value by other means has to call refresh(), or
 * the button and its accessible value stay as they were.
 */
#include "Vornhale/UI/ValueMenu.hpp"

#include <algorithm>

#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ActionMenuItem.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/Palette.hpp"
#include "Vornhale/UI/Symbols.hpp"

namespace vornhale::ui {

namespace {
constexpr double chevronSize = 10;
constexpr double chevronGap = 10;
constexpr double extraPadding = 2;
} // namespace

// refresh() can't be called here, because selectedIndex() is still pure virtual while the base is
// built; ValueMenu calls it in its own constructor.
ValueMenuBase::ValueMenuBase(const QString& label, const QStringList& titles, QWidget* parent)
    : AppButton(QString(), {AppButtonStyle::Kind::secondary, false, true}, parent), label_(label), titles_(titles) {
    connect(this, &QAbstractButton::clicked, this, [this] { openMenu(); });
}

QString ValueMenuBase::currentTitle() const {
    const int index = selectedIndex();
    return index >= 0 ? titles_[index] : QString();
}

void ValueMenuBase::refresh() {
    setAccessibility(*this, {.label = label_, .value = currentTitle(), .role = AccessibleRole::button});
    update();
}

// Measured over all titles, so the button keeps its width when the selection changes.
double ValueMenuBase::widestTitle() const {
    const QFontMetricsF metrics(monospacedDigits(labelFont()));
    double widest = 0;
    for (const QString& title : titles_) widest = std::max(widest, metrics.horizontalAdvance(title));
    return widest;
}

QSizeF ValueMenuBase::contentSize() const {
    const double chevron = QFontMetricsF(symbolFont(chevronSize)).horizontalAdvance(QChar(0xe5d7));
    // The same sum that paintContent lays out: a widest title of 80 and a chevron of 10 give 4 +
    // 80 + 10 + 10 = 104.
    return {2 * extraPadding + widestTitle() + chevronGap + chevron, QFontMetricsF(labelFont()).height()};
}

void ValueMenuBase::paintContent(QPainter& painter, const QRectF& area) {
    const QRectF inner = area.adjusted(extraPadding, 0, -extraPadding, 0);
    painter.setFont(monospacedDigits(labelFont()));
    painter.setPen(labelColor());
    painter.drawText(QRectF(inner.left(), inner.top(), widestTitle(), inner.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, currentTitle());
    const double left = inner.left() + widestTitle() + chevronGap;
    drawSymbol(painter, QRectF(left, inner.top(), inner.right() - left, inner.height()), "chevron.up.chevron.down",
               chevronSize, themeColor(*this, InkTertiary()));
}

QMenu* ValueMenuBase::openMenu() {
    // The menu deletes itself on closing and the QPointer then turns null, so this doesn't reach a
    // deleted menu.
    if (menu_) menu_->close();
    const int selected = selectedIndex();
    const std::vector<int> separators = separatorIndices();
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    setWindowAppearance(*menu, appearanceOf(*this));
    useThemePalette(*menu);
    menu->setMinimumWidth(width());
    QAction* positioned = nullptr;
    for (int i = 0; i < titles_.size(); ++i) {
        if (i != 0 && std::find(separators.begin(), separators.end(), i) != separators.end()) menu->addSeparator();
        // The index is captured by value because the item outlives the loop. choose() comes first,
        // so that refresh() reads the new selection.
        auto* item = new ActionMenuItem(titles_[i], [this, i] {
            choose(i);
            refresh();
        }, menu);
        item->setCheckable(true);
        item->setChecked(i == selected);
        menu->addAction(item);
        if (i == selected) positioned = item;
    }
    menu_ = menu;
    // popup() returns at once with the menu open. With an action given, that item is put at the
    // point; with null, when nothing is selected, the menu's corner is.
    menu->popup(mapToGlobal(QPoint(-6, -1)), positioned);
    return menu;
}

} // namespace vornhale::ui
