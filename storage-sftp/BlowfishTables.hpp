#pragma once

#include <array>
#include <cstdint>

namespace vornhale::blowfish {

// The digits of pi's fraction in hexadecimal: 18 P-words, then four S-boxes.
extern const std::array<std::uint32_t, 18> initialP;
extern const std::array<std::array<std::uint32_t, 256>, 4> initialS;

} // namespace vornhale::blowfish
