#pragma once

#include <string>

namespace vornhale {

// The reason phrase of an HTTP status as RFC 9110 names it ("Not Found"); a status it
// does not name gets its class's name ("Client Error"), one outside 100 to 599 "Unknown".
std::string reasonPhrase(int status);

} // namespace vornhale
