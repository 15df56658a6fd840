// The UI tests' main: one QApplication on the offscreen platform in en_US and UTC, refusing to
// run when a theme font would fall back to another family.
#include <cstdlib>
#include <iostream>

#include <QApplication>
#include <QFontInfo>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "Vornhale/UI/Theme.hpp"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    setenv("TZ", "UTC", 1);
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    using namespace vornhale::ui;
    for (const QFont* font : {&TitleFont(), &HeadingFont(), &BodyFont(), &MonoFont()}) {
        const QFontInfo info(*font);
        if (info.family() != font->family()) {
            std::cerr << "theme font " << font->family().toStdString() << " resolves to "
                      << info.family().toStdString() << "\n";
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
