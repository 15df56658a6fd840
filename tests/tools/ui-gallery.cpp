// ui-gallery NAME OUT.png [--dark] [--OPTION VALUE ...]: renders one of the UI's named scenes
// at DPR 2 on transparency, with the scene's options (--usage L,P,U,F, --width W, --value v,
// ...); ui-gallery --list names them. Offscreen, in en_US and UTC like the tests.
#include <iostream>
#include <stdexcept>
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
    bool dark = false;
    bool usable = argc >= 3;
    test::SceneOptions options;
    for (int i = 3; usable && i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--dark") {
            dark = true;
        } else if (argument.rfind("--", 0) == 0 && argument.size() > 2 && i + 1 < argc) {
            options[argument.substr(2)] = argv[++i];
        } else {
            usable = false;
        }
    }
    if (!usable) {
        std::cerr << "usage: ui-gallery NAME OUT.png [--dark] [--OPTION VALUE ...] | ui-gallery --list\n";
        return 64;
    }
    if (!test::themeFontsResolve(std::cerr)) return 1;
    std::unique_ptr<QWidget> scene;
    try {
        scene = test::galleryScene(first, options);
    } catch (const std::invalid_argument& error) {
        std::cerr << "ui-gallery: " << error.what() << "\n";
        return 64;
    }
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
