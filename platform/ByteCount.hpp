#pragma once

#include <cstdint>
#include <string>

namespace vornhale {

// Byte counts as the user reads them, in the file style shared by the window, the command
// line and the model's messages: decimal units (1 KB is 1,000 bytes), the unit chosen after
// rounding so that 999,999 bytes read "1 MB", never "1,000 KB".
class ByteCount {
public:
    ByteCount() = delete;

    // Below 1,000: "N bytes" ("1 byte"); 0 is "Zero KB" unless `words` is false, then "0 bytes".
    // Above: KB, MB, GB and TB with 0, 1, 2 and 2 fraction digits, trailing zeros dropped, and
    // the whole part grouped by thousands ("1,500 TB"). A negative count reads as its
    // magnitude with a leading "-".
    static std::string text(std::int64_t bytes, bool words = true);
};

} // namespace vornhale
