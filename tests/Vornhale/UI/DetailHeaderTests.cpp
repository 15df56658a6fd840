// The header row of a folder's or a storage's page, laid out on the offscreen platform.
#include <cmath>

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetricsF>

#include "ControlTesting.hpp"
#include "Vornhale/UI/DetailHeader.hpp"

namespace vornhale::ui {
namespace {

TEST(DetailHeaderLayout, ALongMonoPathStaysOnOneLineShortenedInTheMiddle) {
    const QString path = "/home/someone/Projects/atlas/a/very/long/path/that/does/not/fit/into/the/header/at/all/"
                         "whatever/the/window/does/report.txt";
    auto* trailing = new QWidget;
    trailing->setFixedSize(90, 24);
    DetailHeader header("Atlas", path, "folder.fill", AccentColor(), true, trailing);
    header.resize(420, header.sizeHint().height());
    test::showAndActivate(header);

    OneLineLabel& subtitle = *header.subtitleLabel();
    EXPECT_EQ(subtitle.font().family(), MonoFont().family());
    EXPECT_EQ(subtitle.fullText(), path);
    const QString shown = subtitle.text();
    ASSERT_NE(shown, path);
    EXPECT_TRUE(shown.startsWith("/home/")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("report.txt")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(subtitle.fontMetrics().horizontalAdvance(shown), subtitle.width());
    // One line, without the face's room above its letters; the selectable label keeps the
    // whole line its text is laid out in, standing on the box's bottom, the room cut above it.
    const QFontMetricsF metrics(subtitle.font());
    const QWidget& box = *subtitle.parentWidget();
    EXPECT_EQ(box.height(), int(std::ceil(lineAscent(subtitle.font()) + metrics.descent())));
    EXPECT_EQ(subtitle.height(), int(std::ceil(metrics.ascent() + metrics.descent())));
    EXPECT_EQ(subtitle.geometry().bottom(), box.height() - 1);
    EXPECT_EQ(subtitle.toolTip().toStdString().find("report.txt") != std::string::npos, true);
    EXPECT_TRUE(subtitle.textInteractionFlags() & Qt::TextSelectableByMouse);

    // Tile, text column and trailing view in a row, 12 points apart; the trailing view at its width.
    EXPECT_EQ(header.tile()->width(), 36);
    EXPECT_EQ(subtitle.mapTo(&header, QPoint(0, 0)).x(), header.tile()->geometry().right() + 1 + 12);
    EXPECT_EQ(trailing->width(), 90);
    EXPECT_EQ(trailing->geometry().right(), header.width() - 1);
    const QFont title = systemFont(19, FontWeight::semibold);
    EXPECT_EQ(header.titleLabel()->font().pointSizeF(), title.pointSizeF());
    EXPECT_EQ(header.titleLabel()->font().pixelSize(), title.pixelSize());
    EXPECT_EQ(header.titleLabel()->font().weight(), title.weight());
    EXPECT_EQ(header.titleLabel()->font().family(), title.family());
}

TEST(DetailHeaderLayout, APlainSubtitleUsesTheBodyFontAndFitsWhole) {
    DetailHeader header("Disk", "Local folder", "externaldrive.fill", AccentColor(), false);
    header.resize(600, header.sizeHint().height());
    test::showAndActivate(header);
    EXPECT_EQ(header.subtitleLabel()->font().family(), BodyFont().family());
    EXPECT_EQ(header.subtitleLabel()->text(), "Local folder");
    EXPECT_EQ(header.trailing(), nullptr);
}

} // namespace
} // namespace vornhale::ui
