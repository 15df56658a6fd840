// xshot WINDOW FILE.png: saves what the X server shows of a window (QScreen::grabWindow), for
// the window application's tests under Xvfb; exits 1 when nothing could be grabbed or saved.
#include <cstdio>
#include <cstdlib>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: xshot WINDOW FILE.png\n", stderr);
        return 64;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    const auto window = static_cast<WId>(std::strtoul(argv[1], nullptr, 0));
    const QPixmap shot = application.primaryScreen()->grabWindow(window);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fputs("xshot: the window could not be grabbed\n", stderr);
        return 1;
    }
    return 0;
}
