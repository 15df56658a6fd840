// suggestions.json reading over arbitrary bytes: anything that is not a scan record fails with
// a JSON or format error only, and a record it reads writes out to a file that reads back alike.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "FuzzCheck.hpp"
#include "Vornhale/Model/SuggestionScan.hpp"
#include "storage/JsonFormatError.hpp"

using namespace vornhale;

namespace {

// A date goes through a double of seconds since 2001; far from now it keeps fewer digits.
bool close(Date a, Date b) {
    const double difference = std::abs(static_cast<double>((a - b).count()));
    return difference <= 2 + std::abs(static_cast<double>(a.time_since_epoch().count())) * 1e-15;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SuggestionScan scan;
    try {
        scan = SuggestionScan::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const nlohmann::json::exception&) {
        return 0;
    } catch (const JsonFormatError&) {
        return 0;
    }
    SuggestionScan again;
    try {
        again = SuggestionScan::decode(scan.encode());
    } catch (const std::exception&) {
        FUZZ_CHECK(!"a record that was read writes out unreadable");
    }
    FUZZ_CHECK(again.rootBookmark == scan.rootBookmark);
    FUZZ_CHECK(again.complete == scan.complete);
    FUZZ_CHECK(close(again.scannedAt, scan.scannedAt));
    FUZZ_CHECK(again.suggestions.size() == scan.suggestions.size());
    for (std::size_t i = 0; i < scan.suggestions.size(); ++i) {
        const FolderSuggestion& a = scan.suggestions[i];
        const FolderSuggestion& b = again.suggestions[i];
        FUZZ_CHECK(a.bytes == b.bytes && a.unusedBytes == b.unusedBytes && a.files == b.files);
        FUZZ_CHECK(close(a.lastChanged, b.lastChanged));
    }
    FUZZ_CHECK(again.dismissed.size() == scan.dismissed.size());
    return 0;
}
