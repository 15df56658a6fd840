#include "Vornhale/UI/RenderToImage.hpp"

#include <cmath>

#include <QLayout>
#include <QPainter>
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
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

} // namespace vornhale::ui
