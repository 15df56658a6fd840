// The UI tests' main: one QApplication on the offscreen platform in en_US and UTC, refusing to
// run when a theme font would fall back to another family.
#include <iostream>

#include <QApplication>

#include <gtest/gtest.h>

#include "UiEnvironment.hpp"

int main(int argc, char** argv) {
    vornhale::ui::test::prepareUiProcess();
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    if (!vornhale::ui::test::themeFontsResolve(std::cerr)) return 1;
    return RUN_ALL_TESTS();
}
