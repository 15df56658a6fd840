#include "Vornhale/UI/RenderToImage.hpp"

#include <cmath>
#include <vector>

#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include "Vornhale/UI/Appearance.hpp"

namespace vornhale::ui {

QImage renderToImage(QWidget& widget, double devicePixelRatio, std::optional<Appearance> appearance) {
    if (appearance) setWindowAppearance(*widget.window(), *appearance);
    widget.ensurePolished();
    // A widget never shown has not laid its children out yet.
    if (QLayout* layout = widget.layout()) layout->activate();
    const QSize size = widget.size();
    QImage image(static_cast<int>(std::ceil(size.width() * devicePixelRatio)),
                 static_cast<int>(std::ceil(size.height() * devicePixelRatio)), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    // Children only, not the window's background: what the widgets paint stays on transparency.
    renderChildren(widget, image);
    return image;
}

void renderChildren(QWidget& widget, QImage& image) {
    // Rendering into an image, Qt draws a widget whose opacity effect passes it straight through
    // (whole opacity, no mask) at twice its offset: the effect's painter is moved there and the
    // widget's own painting is moved again. Such an effect changes no pixel, so it is set aside
    // while the picture is drawn; the others draw through a picture of their widget, in place.
    std::vector<QPointer<QGraphicsOpacityEffect>> setAside;
    for (QWidget* inside : widget.findChildren<QWidget*>()) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(inside->graphicsEffect());
        if (effect && effect->isEnabled() && effect->opacity() >= 1 && effect->opacityMask().style() == Qt::NoBrush) {
            effect->setEnabled(false);
            setAside.emplace_back(effect);
        }
    }
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    for (const auto& effect : setAside)
        if (effect) effect->setEnabled(true);
}

} // namespace vornhale::ui
