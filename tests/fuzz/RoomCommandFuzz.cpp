// Inbox command decoding over arbitrary text: it refuses what is not a command without
// throwing, accepts only folder-relative paths, and what it accepts encodes and decodes
// to the same command.
#include <cstdint>
#include <string_view>

#include "FuzzCheck.hpp"
#include "core/engine/RoomCommand.hpp"

using vornhale::RoomCommand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto command = RoomCommand::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!command) return 0;
    FUZZ_CHECK(RoomCommand::isFolderPath(command->path));
    const auto again = RoomCommand::decode(command->encoded());
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *command);
    return 0;
}
