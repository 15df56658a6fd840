/*
 * Lays out one suggested folder as a row of fixed height: icon, name over path, two lines of
 * figures with a tooltip, and two buttons that run the callbacks handed in. The shown texts are
 * worked out once, in the constructor, from the suggestion and the given time, so they do not age
 * or follow later changes. The text accessors read them back from the child widgets.
 */
#include "Vornhale/Views/SuggestionRow.hpp"

#include <algorithm>
#include <filesystem>

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/PlainLine.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// The shared byte-count formatter's text; nothing below 1 byte is shown but 0.
QString bytesText(std::int64_t count) { return text(byteCountFormatter().string(std::max<std::int64_t>(count, 0))); }

} // namespace

QString SuggestionRow::lastComponent(const std::string& path) {
    // Trailing slashes go first, since filename() is empty for a path that ends in one:
    // "/data/photos/" becomes "/data/photos" and gives "photos". The size check keeps a lone "/"
    // from being stripped to nothing.
    std::string plain = path;
    while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    return text(std::filesystem::path(plain).filename().string());
}

SuggestionRow::SuggestionRow(FolderSuggestion suggestion, std::function<void()> keep, std::function<void()> dismiss,
                             Date now, QWidget* parent)
    : QWidget(parent), suggestion_(std::move(suggestion)) {
    setFixedHeight(rowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The parameter has been moved into suggestion_ by now, so the code from here on reads the
    // member.
    const QString name = lastComponent(suggestion_.path);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(inset, 0, inset, 0);
    row->setSpacing(16);
    row->addWidget(new TileIcon("folder", InkSecondary(), 30, this), 0, Qt::AlignVCenter);

    auto* names = new QVBoxLayout;
    names->setSpacing(3);
    name_ = new PlainLine(name, systemFont(14), Ink(), Qt::ElideRight, this);
    path_ = new PlainLine(text(abbreviatedPath(suggestion_.path)), systemFont(12, FontWeight::regular, FontDesign::monospaced),
                          InkSecondary(), Qt::ElideMiddle, this);
    // Ignored makes the layout disregard the text's own width, so a long name or path is elided
    // instead of widening the row. The path is cut in the middle, which keeps both its start and
    // its end readable.
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    names->addWidget(name_);
    names->addWidget(path_);
    row->addLayout(names, 1);

    figures_ = new QWidget(this);
    // A fixed width lines the figures up from row to row; the names take the remaining space
    // through their stretch of 1.
    figures_->setFixedWidth(figuresWidth);
    auto* column = new QVBoxLayout(figures_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    frees_ = new PlainLine("Could free " + text(byteCountText(suggestion_.unusedBytes)), monospacedDigits(systemFont(13)),
                           Ink(), Qt::ElideRight, figures_);
    changed_ = new PlainLine("Changed " + text(relativeTimeText(suggestion_.lastChanged, now)), systemFont(12),
                             InkTertiary(), Qt::ElideRight, figures_);
    frees_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    changed_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addWidget(frees_);
    column->addWidget(changed_);
    setVerbatimToolTip(*figures_, figuresToolTip());
    row->addWidget(figures_, 0, Qt::AlignVCenter);

    keep_ = new AppButton("Keep\u2026", {.kind = AppButtonStyle::Kind::secondary, .compact = true, .fades = true}, this);
    dismiss_ = new AppButton("Dismiss", {.kind = AppButtonStyle::Kind::quiet, .compact = true, .fades = true}, this);
    dismiss_->setToolTip("Don\u2019t suggest this folder again");
    // The visible word is the same on each row, so the accessible label adds the folder's name to
    // tell the buttons apart.
    setAccessibility(*dismiss_, {.label = "Don\u2019t suggest " + name + " again",
                                 .help = "Don\u2019t suggest this folder again",
                                 .role = AccessibleRole::button});
    // Both callbacks must be set: they are called without a check, and an empty std::function
    // throws when called.
    connect(keep_, &QAbstractButton::clicked, this, [keep = std::move(keep)] { keep(); });
    connect(dismiss_, &QAbstractButton::clicked, this, [dismiss = std::move(dismiss)] { dismiss(); });
    row->addWidget(keep_, 0, Qt::AlignVCenter);
    row->addWidget(dismiss_, 0, Qt::AlignVCenter);

    hairline_ = new Hairline(this);
    // Rows of folders with the same name share their landmark, as they share their title.
    landmark(this, "suggestion/" + name.toStdString());
}

// The casts in these four accessors hold because the constructor stores a PlainLine in each of the
// fields, which are declared as plain QWidget pointers.
QString SuggestionRow::nameText() const { return static_cast<PlainLine*>(name_)->text(); }
QString SuggestionRow::pathText() const { return static_cast<PlainLine*>(path_)->text(); }
QString SuggestionRow::freesText() const { return static_cast<PlainLine*>(frees_)->text(); }
QString SuggestionRow::changedText() const { return static_cast<PlainLine*>(changed_)->text(); }

QString SuggestionRow::figuresToolTip() const {
    return bytesText(suggestion_.bytes) + " in " + QString::number(suggestion_.files) + " files; " +
           bytesText(suggestion_.unusedBytes) + " of it not opened or changed lately.";
}

void SuggestionRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The hairline is in no layout and has to be placed by hand. A row 600 wide puts it at x 24, y
    // 57 with a width of 552; below a width of 48 it shrinks to 0 rather than going negative.
    hairline_->setGeometry(inset, height() - 1, std::max(0, width() - 2 * inset), 1);
}

} // namespace vornhale::views
