// The controls and sheets against Qt's own, in one run: 1,000 AppButtons drawn into a DPR 2
// image against 1,000 QPushButtons in Fusion (goal: at least their rate), and a RenameSheet
// presented and dismissed 100 times over a window against a QDialog shown and closed 100 times
// (goal: at least its rate). Best of five turns in alternation. Prints figures; never passes or
// fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/RenameSheet.hpp"
#include "Vornhale/UI/SheetHost.hpp"

using namespace vornhale::ui;

namespace {

constexpr int buttons = 1'000;
constexpr int sheets = 100;
constexpr int turns = 5;

template <typename F> double seconds(F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void compare(const char* what, double ours, double theirs, double goal) {
    const double ratio = theirs / ours;
    std::printf("%-44s ours %8.3f s  Qt %8.3f s  ratio %5.2f  (goal >= %.1f) %s\n", what, ours, theirs, ratio, goal,
                ratio >= goal ? "met" : "NOT MET");
}

// Every widget drawn once into its own cell of one DPR 2 image, as a window's repaint would.
template <typename Button> double drawAll(const std::vector<std::unique_ptr<Button>>& all, QImage& image) {
    return seconds([&] {
        QPainter painter(&image);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const QPoint cell(static_cast<int>(i % 10) * 100, static_cast<int>(i / 10) * 32);
            all[i]->render(&painter, cell, QRegion(), QWidget::DrawChildren);
        }
    });
}

void drawnButtons() {
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    std::vector<std::unique_ptr<AppButton>> ours;
    std::vector<std::unique_ptr<QPushButton>> theirs;
    for (int i = 0; i < buttons; ++i) {
        ours.push_back(std::make_unique<AppButton>(QStringLiteral("Keep"), AppButtonStyle{AppButtonStyle::Kind::secondary}));
        auto push = std::make_unique<QPushButton>(QStringLiteral("Keep"));
        push->setStyle(fusion.get());
        push->resize(push->sizeHint());
        theirs.push_back(std::move(push));
    }
    QImage image(2000, 6400, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    double ourBest = 1e9;
    double theirBest = 1e9;
    for (int turn = 0; turn < turns; ++turn) {
        image.fill(Qt::transparent);
        ourBest = std::min(ourBest, drawAll(ours, image));
        image.fill(Qt::transparent);
        theirBest = std::min(theirBest, drawAll(theirs, image));
    }
    compare("1,000 buttons drawn at DPR 2", ourBest, theirBest, 1.0);
}

void presentedSheets() {
    QWidget window;
    window.resize(640, 420);
    window.show();
    QApplication::processEvents();
    const auto ours = [&] {
        for (int i = 0; i < sheets; ++i) {
            SheetHost::present(window, new RenameSheet(QStringLiteral("Rename Folder"), QStringLiteral("Photos"),
                                                       [](const QString&) {}));
            QApplication::processEvents();
            SheetHost::dismiss(window);
            QApplication::processEvents();
        }
    };
    // The stock dialog with the same content: a field and two buttons.
    const auto theirs = [&] {
        for (int i = 0; i < sheets; ++i) {
            auto* dialog = new QDialog(&window);
            auto* column = new QVBoxLayout(dialog);
            column->addWidget(new QLineEdit(QStringLiteral("Photos")));
            auto* row = new QHBoxLayout;
            row->addStretch(1);
            row->addWidget(new QPushButton(QStringLiteral("Cancel")));
            row->addWidget(new QPushButton(QStringLiteral("Rename")));
            column->addLayout(row);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->show();
            QApplication::processEvents();
            dialog->close();
            QApplication::processEvents();
        }
    };
    double ourBest = 1e9;
    double theirBest = 1e9;
    for (int turn = 0; turn < turns; ++turn) {
        ourBest = std::min(ourBest, seconds(ours));
        theirBest = std::min(theirBest, seconds(theirs));
    }
    compare("rename sheet presented and dismissed 100 times", ourBest, theirBest, 1.0);
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TZ", "UTC", 1);
    QApplication application(argc, argv);
    std::printf("%d buttons, %d sheets, best of %d\n", buttons, sheets, turns);
    drawnButtons();
    presentedSheets();
    return 0;
}
