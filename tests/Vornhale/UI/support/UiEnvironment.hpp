#pragma once

#include <ostream>

namespace vornhale::ui::test {

// Before the QApplication is made: the offscreen platform, en_US.UTF-8 and UTC, for Qt and ICU.
void prepareUiProcess();

// After it: whether every theme font resolves to its own family; says which does not.
bool themeFontsResolve(std::ostream& errors);

} // namespace vornhale::ui::test
