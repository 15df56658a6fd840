#pragma once

#include <vector>

#include <QIcon>
#include <QImage>
#include <QRectF>

class QPainter;

namespace vornhale::ui {

enum class MenuBarIconState { idle, active, paused };

// The menu-bar icon's design box, in points.
constexpr double menuBarIconSide = 18;
// The dot at the top right that marks data moving, in the design box.
QRectF menuBarDot(const QRectF& rect);

// The logo in opaque black, and for `active` the dot too; idle and paused look alike.
void drawFallbackIcon(QPainter& painter, MenuBarIconState state, const QRectF& rect);

// The icon of a state as an alpha mask (only alpha counts; the tray tints it) at 1 and 2
// device pixels per point. There are no catalogue images, so it is always the drawn one.
QIcon menuBarIcon(MenuBarIconState state);

// The dot's opacity in pulse frame i of 30: 1.0 at 0, 0.30 at 15.
double pulseAlpha(int frame);
constexpr int pulseFrameCount = 30;
// The 30 frames: the idle icon with the dot at pulseAlpha(i); drawn once, kept for the process.
const std::vector<QIcon>& pulseFrames();

// An icon's image at a device pixel ratio, the size of the design box.
QImage iconImage(const QIcon& icon, double devicePixelRatio);

} // namespace vornhale::ui
