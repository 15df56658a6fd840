#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

namespace vornhale::ui::test {

using SceneMaker = std::function<std::unique_ptr<QWidget>()>;

// The gallery's scenes of the controls, page blocks and sheets, by name.
const std::vector<std::pair<std::string, SceneMaker>>& controlScenes();

// Puts the pointer over a button as a real move would, without a shown window.
void hoverOver(QWidget& widget);

} // namespace vornhale::ui::test
