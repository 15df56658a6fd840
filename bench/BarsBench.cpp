// The bars against Qt's stock widgets, in one run: 500 rows of a usage bar and a status mark
// drawn into a DPR 2 image against 500 rows of QProgressBar and QLabel in Fusion (goal: at
// least their rate), and the flow layout placing 10,000 fixed-size children against
// QGridLayout placing the same (goal: at least its rate). Prints figures; never passes or fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include <QApplication>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <QWidget>

#include "Vornhale/UI/FlowLayout.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/UI/UsageBar.hpp"

using namespace vornhale;
using namespace vornhale::ui;

namespace {

constexpr int rows = 500;
constexpr int rounds = 5;
constexpr int children = 10'000;

// The best of a few runs: the least disturbed by the rest of the machine.
double best(const std::function<void()>& body, int runs = rounds) {
    double least = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        least = std::min(least, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return least;
}

void compare(const char* what, double ours, double theirs, double goal) {
    const double ratio = theirs / ours;
    std::printf("%-44s ours %8.4f s  Qt %8.4f s  ratio %5.2f  (goal >= %.1f) %s\n", what, ours, theirs, ratio, goal,
                ratio >= goal ? "met" : "NOT MET");
}

double drawn(QWidget& page) {
    page.resize(320, rows * 20);
    page.layout()->activate();
    QImage image(page.width() * 2, page.height() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    return best([&] {
        image.fill(Qt::transparent);
        page.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    });
}

void barRows() {
    QWidget ours;
    auto* ourStack = new QVBoxLayout(&ours);
    ourStack->setContentsMargins(0, 0, 0, 0);
    ourStack->setSpacing(0);
    QWidget theirs;
    auto* theirStack = new QVBoxLayout(&theirs);
    theirStack->setContentsMargins(0, 0, 0, 0);
    theirStack->setSpacing(0);
    for (int i = 0; i < rows; ++i) {
        const std::int64_t local = 1'000'000LL * (i % 17 + 1);
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(new UsageBar({local, local / (i % 3 + 2), 3'000'000LL * (i % 5), 500'000LL * (i % 7)}, 12));
        line->addWidget(new StatusMark(FolderActivity{{FolderState::Uploading{i % 9 + 1, local}}, (i % 10) / 10.0}, true));
        ourStack->addWidget(row);

        auto* theirRow = new QWidget;
        auto* theirLine = new QHBoxLayout(theirRow);
        theirLine->setContentsMargins(0, 0, 0, 0);
        auto* bar = new QProgressBar;
        bar->setRange(0, 100);
        bar->setValue(i % 100);
        bar->setTextVisible(false);
        bar->setFixedHeight(12);
        theirLine->addWidget(bar);
        theirLine->addWidget(new QLabel(QStringLiteral("Uploading %1 files · %2 MB").arg(i % 9 + 1).arg(i % 17 + 1)));
        theirStack->addWidget(theirRow);
    }
    compare("500 rows: UsageBar + StatusMark at DPR 2", drawn(ours), drawn(theirs), 1.0);
}

// A fixed-size child: its size hint is its fixed size.
QWidget* child() {
    auto* widget = new QWidget;
    widget->setFixedSize(40 + 0, 20);
    return widget;
}

double placed(QLayout& layout, const QRect& bounds) {
    return best([&] {
        layout.invalidate();
        (void)layout.sizeHint();
        layout.setGeometry(bounds);
    });
}

void flow() {
    QWidget ours;
    auto* flowing = new FlowLayout(12, 6, &ours);
    QWidget theirs;
    auto* grid = new QGridLayout(&theirs);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    // The same rows: as many as fit across 5,200 points.
    constexpr int perRow = 100;
    for (int i = 0; i < children; ++i) {
        flowing->addWidget(child());
        grid->addWidget(child(), i / perRow, i % perRow);
    }
    const QRect bounds(0, 0, perRow * 52 - 12, (children / perRow) * 26);
    compare("10,000 children: FlowLayout", placed(*flowing, bounds), placed(*grid, bounds), 1.0);
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TZ", "UTC", 1);
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The stage's settled clock: the rings and lines stand at their values, nothing animates.
    UiClock::shared().setMode(UiClock::Mode::settled);
    barRows();
    flow();
    return 0;
}
