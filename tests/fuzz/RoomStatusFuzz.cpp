// status.json reading over arbitrary bytes: anything that is not a status fails with a
// JSON or format error only, and a status it reads encodes to a file that reads back the same.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzCheck.hpp"
#include "core/engine/RoomStatus.hpp"
#include "storage/JsonFormatError.hpp"

using namespace vornhale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RoomStatus status;
    try {
        // As the loader reads the file.
        status = RoomStatus::fromJson(nlohmann::json::parse(data, data + size));
    } catch (const nlohmann::json::exception&) { // not JSON, or a number out of range
        return 0;
    } catch (const JsonFormatError&) {
        return 0;
    }
    const std::string text = status.encode();
    const RoomStatus again = RoomStatus::fromJson(nlohmann::json::parse(text));
    FUZZ_CHECK(again == status);
    FUZZ_CHECK(again.encode() == text);
    return 0;
}
