/*
 * Offers the navigation's sections as tabs, passes a choice on to the navigation and redraws when
 * it reports another section.
 */
#include "Vornhale/Shell/SectionTabs.hpp"

namespace vornhale::shell {

namespace {

std::vector<ui::ValueOption<Navigation::Section>> sectionOptions() {
    std::vector<ui::ValueOption<Navigation::Section>> options;
    for (const auto section : Navigation::allSections())
        options.push_back({section, QString::fromStdString(Navigation::title(section))});
    return options;
}

} // namespace

// The callbacks capture the navigation, not `this`, as they are made before the base exists; the
// navigation must outlive them.
SectionTabs::SectionTabs(ui::ModelBridge& bridge, QWidget* parent)
    : ui::Segments<Navigation::Section>(
          "Section", sectionOptions(), [&navigation = bridge.navigation()] { return navigation.section(); },
          [&navigation = bridge.navigation()](const Navigation::Section& section) {
              // With Storage shown, choosing Storage goes back, while choosing Activity switches
              // section.
              if (section == navigation.section()) {
                  navigation.back();
              } else {
                  navigation.setSection(section);
              }
          },
          true, false, parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&bridge, &ui::ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        // Selections inside a section do not alter the chosen tab.
        if (property == Navigation::Property::section) refresh();
    });
}

} // namespace vornhale::shell
