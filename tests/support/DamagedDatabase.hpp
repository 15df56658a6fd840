#pragma once

#include <filesystem>
#include <string>

namespace vornhale::testing {

// Writes, with the sqlite3 tool, a database whose header is sound but one of whose table
// pages is scribbled over, so that an integrity check fails. Gives the tool's output when
// it could not run (empty on success).
std::string writeDamagedDatabase(const std::filesystem::path& file);

} // namespace vornhale::testing
