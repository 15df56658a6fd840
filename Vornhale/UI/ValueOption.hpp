#pragma once

#include <algorithm>
#include <vector>

#include <QStringList>

namespace vornhale::ui {

// One choice of a picker or menu: the value it stands for and its title, shown as given.
template <typename Value> struct ValueOption {
    Value value;
    QString title;
};

// The index of the first option holding `value`, or -1.
template <typename Value> int firstIndexOf(const std::vector<ValueOption<Value>>& options, const Value& value) {
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].value == value) return static_cast<int>(i);
    return -1;
}

template <typename Value> QStringList titlesOf(const std::vector<ValueOption<Value>>& options) {
    QStringList titles;
    for (const ValueOption<Value>& option : options) titles << option.title;
    return titles;
}

} // namespace vornhale::ui
