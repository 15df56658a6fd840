#pragma once

#include <cstdint>
#include <string>

namespace vornhale::ui {

// A whole percentage, truncated and held within 0 ... 99 so that work in progress never reads
// "100%". A non-finite fraction reads 0%.
std::string percentText(double fraction);

// The count in one decimal unit chosen by size, KB at least ("0.5 KB", "1,000 KB", "0 GB"),
// with the current locale's digits and separators.
std::string byteCountText(std::int64_t bytes);

// The shared byte-count text of the whole bytes per second, then "/s"; non-finite reads 0.
std::string speedText(double bytesPerSecond);

// The path with the real home folder written "~".
std::string abbreviatedPath(const std::string& path);

} // namespace vornhale::ui
