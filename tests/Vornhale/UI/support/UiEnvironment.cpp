/*
 * Fixes platform, locale and time zone before Qt starts, and checks afterwards which fonts Qt
 * really uses.
 */
#include "UiEnvironment.hpp"

#include <cstdlib>

#include <QFontInfo>

#include <unicode/locid.h>

#include "Vornhale/UI/Theme.hpp"

namespace vornhale::ui::test {

void prepareUiProcess() {
    // The last argument overwrites a value from the caller's shell. QApplication picks its
    // platform as it is constructed, so this has to come earlier.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    setenv("TZ", "UTC", 1);
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
}

bool themeFontsResolve(std::ostream& errors) {
    bool all = true;
    for (const QFont* font : {&TitleFont(), &HeadingFont(), &BodyLargeFont(), &LabelLargeFont(), &LabelFont(),
                              &BodyFont(), &CaptionFont(), &MonoFont()}) {
        const QFontInfo info(*font);
        // QFontInfo tells the family matched, QFont the one asked for.
        if (info.family() != font->family()) {
            errors << "theme font " << font->family().toStdString() << " resolves to " << info.family().toStdString()
                   << "\n";
            all = false;
        }
    }
    return all;
}

} // namespace vornhale::ui::test
