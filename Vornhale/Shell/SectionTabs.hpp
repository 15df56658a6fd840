#pragma once

#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/Segments.hpp"

namespace vornhale::shell {

// The section picker at the top centre: choosing the section shown leads back to its list;
// choosing another keeps every section's selection.
class SectionTabs : public ui::Segments<Navigation::Section> {
public:
    explicit SectionTabs(ui::ModelBridge& bridge, QWidget* parent = nullptr);
};

} // namespace vornhale::shell
