// config.json decoding over arbitrary text: anything it cannot use fails with a
// DecodingError, and a configuration it accepts encodes (so it can be saved again) to text
// that decodes to the same configuration and encodes to the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.hpp"
#include "core/config/ConfigStore.hpp"

using namespace vornhale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AppConfig config;
    try {
        config = ConfigStore::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const DecodingError&) {
        return 0;
    }
    const std::string text = ConfigStore::encode(config);
    const AppConfig again = ConfigStore::decode(text);
    FUZZ_CHECK(again == config);
    FUZZ_CHECK(ConfigStore::encode(again) == text);
    return 0;
}
