#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "storage/StorageProvider.hpp"

namespace vornhale {

// One rising progress figure for an upload made of one request or of several parts
// sent side by side: a part sent again from the start drops its share, but the figure
// reported never goes down and never passes the upload's size.
class ProgressReporter {
public:
    ProgressReporter(std::int64_t total, UploadProgress progress);

    // A part's bytes sent so far (a one-request upload reports as part 0). The
    // progress function is called under the reporter's lock, so reports arrive one at a
    // time and rising; it must not call back into the reporter.
    void update(int part, std::int64_t sent);

    // After success: reports the whole size unless it was reported already.
    void finish();

private:
    void report(std::int64_t value); // under lock_

    std::mutex lock_;
    std::int64_t total_;
    UploadProgress progress_;
    std::map<int, std::int64_t> sentByPart_;
    std::int64_t sum_ = 0;
    std::int64_t reported_ = -1; // so that a first report of 0 goes out
};

} // namespace vornhale
