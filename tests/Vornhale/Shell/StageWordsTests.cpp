// Every scene the snapshot stage pictures, built with the views the program registers and hosted
// as the stage hosts it: what it draws (each text a painter is given, recorded by a paint
// device of the test's own) and what its widgets carry (label and button texts, tool tips,
// accessible names and descriptions) never name the Mac, macOS, Finder, FSKit, System Settings
// or the keychain.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEngine>
#include <QPainter>

#include "DemoMainWindow.hpp"
#include "StageFixture.hpp"
#include "Vornhale/Shell/SceneCatalogue.hpp"
#include "Vornhale/Shell/Stage.hpp"
#include "Vornhale/Views/NewFolderSheet.hpp"
#include "Vornhale/Views/StorageSheet.hpp"
#include "core/config/VornhalePaths.hpp"
#include "support/LinuxWords.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {
namespace {

// A paint engine that draws nothing and keeps every text it is asked to draw.
class TextRecorder : public QPaintEngine {
public:
    TextRecorder() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawTextItem(const QPointF&, const QTextItem& item) override { texts += item.text() + "\n"; }
    Type type() const override { return QPaintEngine::User; }

    QString texts;
};

// The surface a window is rendered onto for its texts.
class TextSurface : public QPaintDevice {
public:
    explicit TextSurface(QSize size) : size_(size) {}
    QPaintEngine* paintEngine() const override { return &engine_; }
    const QString& texts() const { return engine_.texts; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        case PdmWidthMM: return size_.width() * 254 / 720;
        case PdmHeightMM: return size_.height() * 254 / 720;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 72;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
        case PdmNumColors: return std::numeric_limits<int>::max();
        default: return 32;
        }
    }

private:
    QSize size_;
    mutable TextRecorder engine_;
};

// What the widget and its children draw and carry, one text a line.
std::string textsOf(QWidget& window) {
    TextSurface surface(window.size());
    window.render(&surface, QPoint(), QRegion(), QWidget::DrawChildren);
    QString texts = surface.texts();
    QList<QWidget*> widgets = window.findChildren<QWidget*>();
    widgets.prepend(&window);
    for (QWidget* widget : widgets) {
        QStringList carried{widget->toolTip(), widget->accessibleName(), widget->accessibleDescription()};
        if (auto* label = qobject_cast<QLabel*>(widget)) carried << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) carried << button->text();
        if (auto* line = qobject_cast<QLineEdit*>(widget)) carried << line->text() << line->placeholderText();
        if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget)) {
            for (const auto role : {QAccessible::Name, QAccessible::Description, QAccessible::Help, QAccessible::Value})
                carried << accessible->text(role);
        }
        for (const QString& text : carried)
            if (!text.isEmpty()) texts += text + "\n";
    }
    return texts.toStdString();
}

// The stage's own fixture: a home and a container of the test's own, still pictures, the
// plain demo world, all put back afterwards.
using StageWords = StageFixture;

TEST_F(StageWords, NoSceneNamesTheMac) {
    shell::SectionViews views = demoSectionViews();
    views.storageSheet = [](AppModel& model, Navigation& navigation) -> QWidget* {
        return new views::StorageSheet(model, navigation);
    };
    views.newFolderSheet = [](AppModel& model, Navigation& navigation,
                              const std::optional<std::string>& path) -> QWidget* {
        return new views::NewFolderSheet(model, navigation, path);
    };
    std::map<std::string, std::string> texts;
    shell::SceneCatalogue::offer(views, [&](const std::string& name, QWidget* view) {
        shell::Stage stage(view, ui::Appearance::light);
        stage.settle(0.05);
        texts[name] = textsOf(stage.window());
        stage.close();
    });
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(shell::SceneCatalogue::sceneCount));
    for (const auto& [name, shown] : texts) {
        EXPECT_NE(shown, "") << name;
        EXPECT_EQ(macWordsIn(shown), std::vector<std::string>{}) << name << ":\n" << shown;
    }
    // Both ways of reading are at work: the panel's caption is only painted, a folder's service
    // is a label's text.
    EXPECT_NE(texts["menu-bar-panel"].find("freed on this computer"), std::string::npos) << texts["menu-bar-panel"];
    EXPECT_NE(texts["folder-settings"].find("Served by "), std::string::npos) << texts["folder-settings"];
}

} // namespace
} // namespace vornhale::testing
