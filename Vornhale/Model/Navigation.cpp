#include "Vornhale/Model/Navigation.hpp"

namespace vornhale {

Navigation& Navigation::shared() {
    static Navigation navigation;
    return navigation;
}

std::optional<Navigation::Notice> Navigation::notice() const {
    std::lock_guard guard(lock_);
    return notice_;
}

void Navigation::setNotice(std::optional<Notice> notice) {
    std::map<int, Observer> observers;
    {
        std::lock_guard guard(lock_);
        notice_ = notice;
        observers = observers_;
    }
    // Outside the lock: an observer may read the notice or stop observing.
    for (const auto& [token, observer] : observers) observer(notice);
}

int Navigation::observe(Observer observer) {
    std::lock_guard guard(lock_);
    const int token = next_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void Navigation::stopObserving(int token) {
    std::lock_guard guard(lock_);
    observers_.erase(token);
}

} // namespace vornhale
