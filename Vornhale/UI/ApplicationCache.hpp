#pragma once

#include <cstddef>

#include <QCoreApplication>
#include <QFont>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

namespace vornhale::ui {

// Values made once for the running application and found again by whatever asks for the same
// key: the shaped texts and drawn pictures of a window that is opened, closed and opened again.
// They go with the application object (their fonts and pictures must not outlive it) and all at
// once when `limit` are held. Only the GUI thread uses them.
template <class Key, class Value, std::size_t limit>
class ApplicationCache {
public:
    // The value kept for `key`, made by `make` when none is; a copy, so values should be cheap
    // to copy (implicitly shared, or held by a shared pointer).
    template <class Make>
    static Value get(const Key& key, Make&& make) {
        Holder* holder = held();
        // No application: nothing is kept.
        if (!holder) return make();
        if (auto found = holder->values.constFind(key); found != holder->values.cend()) return found.value();
        if (std::size_t(holder->values.size()) >= limit) holder->values.clear();
        return holder->values.insert(key, make()).value();
    }

private:
    struct Holder : QObject {
        using QObject::QObject;
        QHash<Key, Value> values;
    };

    static Holder* held() {
        static QPointer<Holder> holder;
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) return nullptr;
        if (!holder || holder->parent() != application) holder = new Holder(application);
        return holder;
    }
};

// Words in a font, laid out in a direction: the key of what was shaped of them.
struct TextKey {
    QString text;
    QFont font;
    Qt::LayoutDirection direction;
    bool operator==(const TextKey&) const = default;
};

inline size_t qHash(const TextKey& key, size_t seed = 0) noexcept {
    return qHashMulti(seed, key.text, key.font, int(key.direction));
}

} // namespace vornhale::ui
