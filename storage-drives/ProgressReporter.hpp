#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace vornhale::drives {

// Upload progress shared by the pieces of one upload: the handler sees a strictly rising
// series never above the total, whatever order the pieces report in. The handler is
// called under the reporter's lock and must not call back into it.
class ProgressReporter {
public:
    ProgressReporter(std::int64_t total, std::function<void(std::int64_t)> handler)
        : total_(total), handler_(std::move(handler)) {}

    void report(std::int64_t done);

private:
    std::mutex lock_;
    std::int64_t total_;
    std::function<void(std::int64_t)> handler_;
    std::int64_t last_ = -1;
};

} // namespace vornhale::drives
