// ui-gallery NAME OUT.png [--dark]: renders one of the UI's named scenes at DPR 2 on
// transparency; ui-gallery --list names them. Offscreen, in en_US and UTC like the tests.
#include <iostream>
#include <string>

#include <QApplication>
#include <QImage>

#include "GalleryScenes.hpp"
#include "UiEnvironment.hpp"
#include "Vornhale/UI/RenderToImage.hpp"

using namespace vornhale::ui;

int main(int argc, char** argv) {
    test::prepareUiProcess();
    QApplication application(argc, argv);
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--list") {
        for (const std::string& name : test::galleryNames()) std::cout << name << "\n";
        return 0;
    }
    const bool dark = argc == 4 && std::string(argv[3]) == "--dark";
    if (argc != 3 && !dark) {
        std::cerr << "usage: ui-gallery NAME OUT.png [--dark] | ui-gallery --list\n";
        return 64;
    }
    if (!test::themeFontsResolve(std::cerr)) return 1;
    const std::unique_ptr<QWidget> scene = test::galleryScene(first);
    if (!scene) {
        std::cerr << "ui-gallery: no scene " << first << " (see --list)\n";
        return 64;
    }
    const QImage image = renderToImage(*scene, 2, dark ? Appearance::dark : Appearance::light);
    if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::cerr << "ui-gallery: cannot write " << argv[2] << "\n";
        return 73;
    }
    return 0;
}
