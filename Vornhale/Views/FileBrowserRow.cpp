/*
 * Paints one entry of the tree and describes it to assistive technology, both from the values last
 * handed to showRow. The size and availability columns are measured from the right edge, and the
 * name takes what is left after the indentation. A click on a folder only asks the browser to
 * toggle it; the chevron turns once showRow comes back with the new state. Pending work replaces
 * the availability in the painted row and in the spoken value alike, because both read statusText.
 */
#include "Vornhale/Views/FileBrowserRow.hpp"

#include <algorithm>
#include <memory>

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/Spinner.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr double labelGap = 6; // between the availability's icon slot and its title
constexpr double spinnerSize = 11;

QFont nameFont(bool folder) { return systemFont(14, folder ? FontWeight::medium : FontWeight::regular); }
QFont rowFont() { return systemFont(14); }
QFont sizeFont() { return monospacedDigits(systemFont(14)); }

// The cases that break share the secondary ink after the switch; only content that is in storage
// gets an accent.
const ThemeColor& availabilityColor(FileBrowser::Availability availability) {
    switch (availability) {
    case FileBrowser::Availability::macAndStorage: return AccentColor();
    case FileBrowser::Availability::inStorageOnly: return AccentDeep();
    case FileBrowser::Availability::onlyOnMac:
    case FileBrowser::Availability::waitingToUpload:
    case FileBrowser::Availability::mixed: break;
    }
    return InkSecondary();
}

} // namespace

FileBrowserRow::FileBrowserRow(FileBrowser& browser, QWidget* parent, UiClock& clock)
    : QAbstractButton(parent), browser_(browser), spinner_(new Spinner(spinnerSize, this, clock)),
      hairline_(new Hairline(this)) {
    setFixedHeight(FileBrowser::rowHeight);
    setMouseTracking(true);
    spinner_->hide();
    // Connected once for the widget's whole life, so the handler asks at the click whether the
    // entry shown now is a folder. It passes the state on display, not the one wanted.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (isFolder()) browser_.toggle(row_.path, expanded_);
    });
}

// The same widget shows one entry after another, so everything that depends on the entry is set
// anew here. The fields are stored first because describe and isFolder read them.
void FileBrowserRow::showRow(const FileBrowser::Row& row, bool expanded, std::optional<QString> pendingWork) {
    if (row == row_ && expanded == expanded_ && pendingWork == pending_) return;
    row_ = row;
    expanded_ = expanded;
    pending_ = std::move(pendingWork);
    // Only a folder's row does something when pressed, so a file's row is left out of the tab
    // order, even if the widget showed a folder before.
    setFocusPolicy(isFolder() ? Qt::TabFocus : Qt::NoFocus);
    landmark(this, "files-row/" + row_.path);
    spinner_->setVisible(pending_.has_value());
    describe();
    placeChildren();
    update();
}

// A negative size counts as 0, as does a row without an entry.
QString FileBrowserRow::sizeText() const {
    const std::int64_t size = row_.entry ? std::max<std::int64_t>(row_.entry->size, 0) : 0;
    return QString::fromStdString(byteCountFormatter().string(size));
}

QString FileBrowserRow::statusText() const {
    if (pending_) return *pending_;
    return FileBrowser::availabilityText(FileBrowser::availability(row_.entry ? row_.entry->places
                                                                              : IndexedDirectoryEntry::Places()));
}

// Depth 3 gives 51 points; from depth 12 on the indentation stays at 204, so that deep levels
// still leave room for the name.
double FileBrowserRow::indent() const {
    return double(std::min(row_.depth, FileBrowser::deepestIndent) * FileBrowser::indentStep);
}

// The columns and gaps at the right take 168 + 20 + 104 + 20 = 312 points. In a row 1000 wide the
// cell ends at 688, and at depth 2 it begins at 34 and is 654 wide. A row too narrow for that
// gives a width of 0, never a negative one.
QRectF FileBrowserRow::nameCell() const {
    const double right =
        width() - FileBrowser::availabilityWidth - FileBrowser::columnGap - FileBrowser::sizeWidth - FileBrowser::columnGap;
    return {indent(), 0, std::max(0.0, right - indent()), double(height())};
}

QRectF FileBrowserRow::chevronSlot() const { return {indent(), 0, double(FileBrowser::slotWidth), double(height())}; }

QRectF FileBrowserRow::iconSlot() const {
    return {indent() + FileBrowser::slotWidth + FileBrowser::slotGap, 0, double(FileBrowser::slotWidth), double(height())};
}

// Both slots and their gaps come before the text, 50 points in all, and a file keeps the empty
// chevron slot so that names at one depth line up.
QRectF FileBrowserRow::nameText() const {
    const QRectF cell = nameCell();
    const double left = iconSlot().right() + FileBrowser::slotGap;
    return {left, 0, std::max(0.0, cell.right() - left), double(height())};
}

// In a row 1000 wide this spans 708 to 812, with the name cell ending 20 points before it and the
// availability column starting 20 after it, at 832.
QRectF FileBrowserRow::sizeColumn() const {
    return {double(width() - FileBrowser::availabilityWidth - FileBrowser::columnGap - FileBrowser::sizeWidth), 0,
            double(FileBrowser::sizeWidth), double(height())};
}

QRectF FileBrowserRow::availabilityColumn() const {
    return {double(width() - FileBrowser::availabilityWidth), 0, double(FileBrowser::availabilityWidth),
            double(height())};
}

// The spinner is centred in the availability's icon slot: (17 - 11) / 2 = 3 points in from the
// column's left edge, and (38 - 11) / 2 = 13.5 down, cut to 13. The hairline takes the bottom
// point of the row.
void FileBrowserRow::placeChildren() {
    hairline_->setGeometry(0, height() - 1, width(), 1);
    const QRectF column = availabilityColumn();
    spinner_->move(int(column.left() + (FileBrowser::slotWidth - spinnerSize) / 2),
                   int((height() - spinnerSize) / 2));
}

void FileBrowserRow::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    placeChildren();
}

void FileBrowserRow::describe() {
    // The part after the last slash: "docs/a.txt" gives "a.txt". Without a slash rfind returns
    // npos, and adding 1 wraps it to 0, so the whole path is the name.
    const QString name = QString::fromStdString(row_.path.substr(row_.path.rfind('/') + 1));
    const QString value = sizeText() + ", " + statusText();
    if (isFolder())
        setAccessibility(*this, {.label = name,
                                 .hint = expanded_ ? "Collapse folder" : "Expand folder",
                                 .value = value,
                                 .role = AccessibleRole::button});
    else
        setAccessibility(*this, {.label = name, .value = value, .combined = true});
}

void FileBrowserRow::paintEvent(QPaintEvent*) {
    if (!row_.entry) return;
    const IndexedDirectoryEntry& entry = *row_.entry;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Hovering wins over the fainter ground of an open folder; the two are not laid on top of each
    // other.
    if (hovered_)
        painter.fillRect(rect(), themeColor(*this, Well()));
    else if (expanded_)
        painter.fillRect(rect(), themeColor(*this, Well(), 0.6));

    if (entry.isDirectory)
        drawSymbol(painter, chevronSlot(), expanded_ ? "chevron.down" : "chevron.right", 10,
                   themeColor(*this, InkSecondary()));
    drawSymbol(painter, iconSlot(), entry.isDirectory ? "folder.fill" : "doc", 15,
               themeColor(*this, entry.isDirectory ? AccentDeep() : InkSecondary()));

    // Sets the font before measuring, so that the text is shortened with the metrics it is drawn
    // in. The name is cut in the middle, which keeps its beginning and its extension readable; the
    // size is not shortened at all.
    const auto line = [&](const QFont& font, const QRectF& area, const QString& text, Qt::Alignment alignment,
                          Qt::TextElideMode elide) {
        painter.setFont(font);
        const QFontMetricsF metrics(font);
        const QString shown = metrics.elidedText(text, elide, area.width());
        painter.drawText(area, int(alignment | Qt::AlignVCenter | Qt::TextSingleLine), shown);
    };
    painter.setPen(themeColor(*this, Ink()));
    line(nameFont(entry.isDirectory), nameText(), QString::fromStdString(entry.name), Qt::AlignLeading, Qt::ElideMiddle);
    painter.setPen(themeColor(*this, InkSecondary()));
    line(sizeFont(), sizeColumn(), sizeText(), Qt::AlignTrailing, Qt::ElideNone);

    const QRectF column = availabilityColumn();
    // While work is pending the spinner stands in this slot, so no symbol is drawn beneath it.
    if (!pending_) {
        const FileBrowser::Availability availability = FileBrowser::availability(entry.places);
        drawSymbol(painter, QRectF(column.left(), 0, FileBrowser::slotWidth, height()),
                   FileBrowser::availabilitySymbol(availability), 13, themeColor(*this, availabilityColor(availability)));
    }
    painter.setPen(themeColor(*this, InkSecondary()));
    // The title starts 17 + 6 = 23 points into the column whether a symbol or the spinner stands
    // before it, which leaves it 145 of the 168.
    const double textLeft = column.left() + FileBrowser::slotWidth + labelGap;
    line(rowFont(), QRectF(textLeft, 0, column.right() - textLeft, height()), statusText(), Qt::AlignLeading,
         Qt::ElideRight);
}

void FileBrowserRow::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void FileBrowserRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void FileBrowserRow::contextMenuEvent(QContextMenuEvent* event) {
    if (!row_.entry) return;
    // exec returns only when the menu has closed, so the local pointer keeps the menu alive for as
    // long as it is on screen.
    const std::unique_ptr<QMenu> menu = browser_.menu(row_);
    menu->exec(event->globalPos());
}

} // namespace vornhale::views
