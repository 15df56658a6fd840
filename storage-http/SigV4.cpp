/*
 * Computes the Authorization header value that signs one S3 request. The method, path, sorted
 * query, normalised headers and payload hash are joined into one text, whose SHA-256 goes into a
 * second text with the time and scope. A key derived from the secret then signs that second text.
 * The server rebuilds the same texts from what it receives, so the request must be sent with the
 * values passed in here.
 */
#include "storage-http/SigV4.hpp"

#include <algorithm>
#include <cctype>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/Sha256.hpp"
#include "storage-http/S3Location.hpp"
#include "storage/Hashing.hpp"

namespace vornhale {

namespace {

using Key = std::vector<std::uint8_t>;

Key hmac(const Key& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &length);
    return Key(out, out + length);
}

// Runs of spaces and tabs become one space; none at either end.
std::string normalisedValue(const std::string& value) {
    std::string out;
    bool pending = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // A gap is only remembered here and written before the next other character, so " a \t
            // b " gives "a b" and a trailing gap is dropped.
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

} // namespace

std::string SigV4::canonicalQuery(const QueryPairs& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    for (const auto& [name, value] : query) encoded.emplace_back(percentEncode(name, false), percentEncode(value, false));
    // Sorting follows the encoding because the signature is defined over the order of the encoded
    // bytes.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        // The "=" stays even for an empty value, so the pair ("uploads", "") gives "uploads=".
        out += name + "=" + value;
    }
    return out;
}

std::string SigV4::authorization(const std::string& method, const std::string& path, const QueryPairs& query,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& payloadHash, Date date) const {
    std::vector<std::pair<std::string, std::string>> canonical;
    for (const auto& [name, value] : headers) {
        std::string lowered = name;
        for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        canonical.emplace_back(lowered, normalisedValue(value));
    }
    // Names are lowered before sorting, and both header texts are built in one pass so that their
    // order agrees.
    std::sort(canonical.begin(), canonical.end());
    std::string canonicalHeaders, signedHeaders;
    for (const auto& [name, value] : canonical) {
        canonicalHeaders += name + ":" + value + "\n";
        if (!signedHeaders.empty()) signedHeaders += ';';
        signedHeaders += name;
    }

    // Each header line already ends in a newline, so the one added after them makes the blank line
    // the format requires. The path is used as given and must already be encoded.
    const std::string request = method + "\n" + (path.empty() ? "/" : path) + "\n" + canonicalQuery(query) + "\n" +
                                canonicalHeaders + "\n" + signedHeaders + "\n" + payloadHash;
    const std::string time = amzDate(date);
    const std::string stamp = time.substr(0, 8);
    const std::string scope = stamp + "/" + region + "/" + service + "/aws4_request";
    const std::string toSign = "AWS4-HMAC-SHA256\n" + time + "\n" + scope + "\n" + hashing::sha256(request);

    const std::string secret = "AWS4" + secretAccessKey;
    // Each result is the key of the next step, so the order is fixed and the final key holds for
    // one day, region and service.
    Key key = hmac(Key(secret.begin(), secret.end()), stamp);
    key = hmac(key, region);
    key = hmac(key, service);
    key = hmac(key, "aws4_request");
    const std::string signature = hashing::hex(hmac(key, toSign));
    return "AWS4-HMAC-SHA256 Credential=" + accessKeyID + "/" + scope + ", SignedHeaders=" + signedHeaders +
           ", Signature=" + signature;
}

} // namespace vornhale
