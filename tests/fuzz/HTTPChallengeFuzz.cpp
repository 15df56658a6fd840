// A server's WWW-Authenticate value over arbitrary bytes: every challenge read from it has a
// scheme and lower-case parameter names, and answering it never puts a line break into the
// Authorization header it makes.
#include <cctype>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.hpp"
#include "storage-http/HTTPAuthentication.hpp"

using vornhale::DigestAuthorization;
using vornhale::HTTPChallenge;
using vornhale::HTTPCredential;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    for (const auto& challenge : HTTPChallenge::parse(value)) {
        FUZZ_CHECK(!challenge.scheme.empty());
        for (const auto& [name, parameter] : challenge.parameters)
            for (const char c : name) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
        if (!DigestAuthorization::canAnswer(challenge)) continue;
        const auto answer = DigestAuthorization::answer(challenge, HTTPCredential{"user", "secret"}, "GET", "/a/b?c",
                                                        "0a4f113b", 1);
        FUZZ_CHECK(answer.has_value());
        for (const char c : *answer) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
    }
    return 0;
}
