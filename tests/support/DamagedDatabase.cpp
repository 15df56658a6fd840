/*
 * Builds a 2000-row SQLite table, then overwrites part of one page in place.
 */
#include "support/DamagedDatabase.hpp"

#include <fstream>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

std::string writeDamagedDatabase(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    auto made = run("sqlite3 " + shellQuote(file.string()) +
                    " \"CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                    "2000) INSERT INTO t SELECT printf('%0100d', i) FROM n;\"");
    if (made.exitCode != 0) return "sqlite3: " + made.output;
    // The cell pointers of a page in the middle of the table's tree.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 20488 lies 8 bytes into the sixth 4096-byte page, just past a leaf page's 8-byte
    // header, so the header survives and the pointers after it are overwritten.
    f.seekp(4096 * 5 + 8);
    f.write(std::string(64, '\xff').data(), 64);
    return f ? "" : "could not scribble over " + file.string();
}

} // namespace vornhale::testing
