#pragma once

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <QPointer>
#include <QStringList>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ValueOption.hpp"

class QMenu;

namespace vornhale::ui {

// The menu button: the current title over the width of the longest one, and the up-and-down
// chevron; a click opens the menu with the current item over the button's text.
class ValueMenuBase : public AppButton {
public:
    ValueMenuBase(const QString& label, const QStringList& titles, QWidget* parent);

    // The title of the selected option; empty when the selection is none of them.
    QString currentTitle() const;
    // Opens the menu and gives it; it deletes itself when it closes.
    QMenu* openMenu();
    // Reads the owner's selection again.
    void refresh();

protected:
    virtual int selectedIndex() const = 0;
    virtual std::vector<int> separatorIndices() const = 0;
    virtual void choose(int index) = 0;

    QSizeF contentSize() const override;
    void paintContent(QPainter& painter, const QRectF& area) override;

private:
    double widestTitle() const;

    QString label_;
    QStringList titles_;
    QPointer<QMenu> menu_;
};

// A pop-up menu choosing one value, bound by a getter and a setter; a separator goes before each
// option whose value is in `separatedBefore`, never at the top.
template <typename Value> class ValueMenu : public ValueMenuBase {
public:
    using Option = ValueOption<Value>;

    ValueMenu(const QString& label, std::vector<Option> options, std::function<Value()> get,
              std::function<void(const Value&)> set, std::vector<Value> separatedBefore = {}, QWidget* parent = nullptr)
        : ValueMenuBase(label, titlesOf(options), parent), options_(std::move(options)), get_(std::move(get)),
          set_(std::move(set)), separatedBefore_(std::move(separatedBefore)) {
        refresh();
    }

protected:
    int selectedIndex() const override { return firstIndexOf(options_, get_()); }
    std::vector<int> separatorIndices() const override {
        std::vector<int> indices;
        for (std::size_t i = 0; i < options_.size(); ++i)
            if (std::find(separatedBefore_.begin(), separatedBefore_.end(), options_[i].value) != separatedBefore_.end())
                indices.push_back(static_cast<int>(i));
        return indices;
    }
    void choose(int index) override { set_(options_.at(static_cast<std::size_t>(index)).value); }

private:
    std::vector<Option> options_;
    std::function<Value()> get_;
    std::function<void(const Value&)> set_;
    std::vector<Value> separatedBefore_;
};

} // namespace vornhale::ui
