#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace vornhale::views {

// The text without leading and trailing Unicode white space (line breaks included).
std::string trimmedWhiteSpace(const std::string& text);
// Length in user-perceived characters.
std::size_t characterCount(const std::string& text);

// Reads an ssh or sftp command, an sftp:// address or user@host:port pasted into an SSH server's
// Host field into its "host", "username", "port" and "path" values. Text it cannot read leaves
// the values as they were; it never fails.
void readPastedCommand(std::map<std::string, std::string>& values, const std::string& text);

} // namespace vornhale::views
