/*
 * Maps failures of the SFTP storage to messages, choosing by exception type and then by kind or
 * status code. translate is the entry point: it delegates server statuses and handshake errors to
 * their own methods and sends whatever remains to connectionFailureDetail for a short reason.
 * isConnectionFailure answers a separate question, whether the connection can still be used, for
 * the pool and the provider. The functions keep no state, so threads can share a translator.
 */
#include "storage-sftp/SFTPErrorTranslator.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/net/Channel.hpp"
#include "VornhaleSSH/net/ClientBootstrap.hpp"
#include "storage-sftp/SFTPChannelHandler.hpp"
#include "storage-sftp/SFTPSession.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

namespace {

constexpr std::size_t foreignTextLimit = 256;
const std::string replacement = "\xEF\xBF\xBD";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F would be where char is signed.
std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool mentionsNoSpace(const std::string& message) {
    const auto text = lowered(message);
    for (const char* words : {"no space", "quota", "disk full", "disk is full"})
        if (text.find(words) != std::string::npos) return true;
    return false;
}

// An attempt that has no error of its own when the whole connect timed out is reported as a
// time-out; strerror of 0 would describe a success.
std::string attemptDetail(const net::ConnectAttempt& attempt, bool timedOut) {
    if (attempt.error == ETIMEDOUT || (timedOut && attempt.error == 0)) return "the connection timed out.";
    return attempt.message.empty() ? std::string(std::strerror(attempt.error)) : attempt.message;
}

} // namespace

std::string boundedForeignText(std::string_view text) {
    std::string out;
    std::size_t characters = 0;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    while (i < length) {
        // Tested before the next character is read, so a text of exactly 256 characters comes back
        // without the ellipsis and one of 257 gets it. Characters are code points here, so the
        // result can be longer than 256 bytes.
        if (characters == foreignTextLimit) return out + "\xE2\x80\xA6";
        const std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past what it read and sets c below zero for malformed bytes. For an "a",
        // a byte 0x01 and a "b", the loop yields "a", U+FFFD and "b", which counts as three
        // characters.
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || u_charType(c) == U_CONTROL_CHAR)
            out += replacement;
        else
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        ++characters;
    }
    return out;
}

std::string connectionFailureDetail(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return std::strerror(e.code().value());
    } catch (const net::ConnectError& e) {
        // Of several attempts the last one speaks for the failure; the general reasons below apply
        // when no attempt was made.
        if (!e.attempts().empty()) return attemptDetail(e.attempts().back(), e.timedOut());
        if (e.timedOut()) return "the connection timed out.";
        if (e.ipv4LookupFailure() || e.ipv6LookupFailure()) return "the host name could not be found.";
        return "the connection failed.";
    } catch (const net::ChannelError& e) {
        if (e.kind() == net::ChannelError::Kind::connectTimeout) return "the connection timed out.";
        return boundedForeignText(e.what());
    } catch (const SFTPSessionError& e) {
        if (e.kind() == SFTPSessionError::Kind::closed) return "the connection was closed.";
        if (e.kind() == SFTPSessionError::Kind::timedOut) return "timedOut";
        return "protocolViolation: " + boundedForeignText(e.text().value_or(""));
    } catch (const std::exception& e) {
        return boundedForeignText(e.what());
    } catch (...) {
        return "an unknown failure.";
    }
}

ProviderError SFTPErrorTranslator::statusError(std::uint32_t code, const std::string& message) const {
    // Comes before the other codes because a server may report a full disk under a general code
    // and say so only in its message. "No space left on device" matches "no space" whatever the
    // code is.
    if (code == 14 || code == 15 || mentionsNoSpace(message)) return ProviderError::quotaExceeded();
    if (code == 6 || code == 7)
        return ProviderError::unavailable("The server at " + endpoint.label() +
                                          " lost its connection to the storage behind it.");
    if (code == 3)
        return ProviderError::other("The server denied access: the account may not read or write in the chosen folder.");
    return ProviderError::other("The server reported an error: " +
                                SFTPStatus(code, boundedForeignText(message)).description() + ".");
}

// A mismatch must carry the presented key and a failed authentication its explanation, since both
// are dereferenced without a test. Without an expected key the message leaves out the confirmed
// fingerprint. A time-out leaves the switch for the last return.
ProviderError SFTPErrorTranslator::handshakeError(const SSHHandshakeError& error) const {
    switch (error.kind()) {
    case SSHHandshakeError::Kind::hostKeyMismatch: {
        std::string confirmed;
        if (expectedHostKey) confirmed = " instead of the confirmed " + expectedHostKey->key.fingerprint();
        return ProviderError::unauthorized("The server at " + endpoint.label() + " presented a different host key (" +
                                           error.presentedKey()->fingerprint() + ")" + confirmed +
                                           ". If the server was not reinstalled, something may be intercepting the "
                                           "connection. Nothing was sent to it.");
    }
    case SSHHandshakeError::Kind::hostKeyCaptured:
        return ProviderError::other("The host key was fetched without connecting.");
    case SSHHandshakeError::Kind::authenticationFailed:
        return ProviderError::unauthorized(*error.explanation());
    case SSHHandshakeError::Kind::timedOut:
        break;
    }
    return ProviderError::unavailable("The server at " + endpoint.label() + " did not finish signing in in time.");
}

std::exception_ptr SFTPErrorTranslator::translate(std::exception_ptr error) const {
    const std::string label = endpoint.label();
    try {
        std::rethrow_exception(error);
    } catch (const ProviderError&) {
        return error;
    } catch (const OperationCancelled&) {
        return error;
    } catch (const SFTPStatus& e) {
        return std::make_exception_ptr(statusError(e.code(), e.message()));
    } catch (const LocalFileTruncated&) {
        return std::make_exception_ptr(ProviderError::other("The file changed while it was being uploaded."));
    } catch (const PosixError& e) {
        return std::make_exception_ptr(
            ProviderError::other("The file to upload could not be read: " + std::string(std::strerror(e.code()))));
    } catch (const SSHHandshakeError& e) {
        return std::make_exception_ptr(handshakeError(e));
    } catch (const SFTPSessionError& e) {
        switch (e.kind()) {
        // With a text such as "the connection was closed." the message ends in ": the connection
        // was closed."; without one it ends in a plain full stop. refineError supplies the text
        // where it can.
        case SFTPSessionError::Kind::closed:
            return std::make_exception_ptr(ProviderError::unavailable(
                "The connection to " + label + " was lost" + (e.text() ? ": " + boundedForeignText(*e.text()) : ".")));
        case SFTPSessionError::Kind::protocolViolation:
            return std::make_exception_ptr(ProviderError::other(e.text().value_or("")));
        case SFTPSessionError::Kind::timedOut:
            break;
        }
        return std::make_exception_ptr(ProviderError::unavailable("The server at " + label + " stopped responding."));
    } catch (const ssh::SSHError& e) {
        // Two kinds of SSH error get their own message. The others leave the try block and reach
        // the general "Could not reach" return at the end, as unknown exceptions do.
        if (e.type() == ssh::SSHError::ErrorType::keyExchangeNegotiationFailure)
            return std::make_exception_ptr(ProviderError::other(
                "The server at " + label +
                " offers no key exchange, host key or encryption method that is supported (it needs ECDH or "
                "Curve25519, and AES-GCM)."));
        if (e.type() == ssh::SSHError::ErrorType::channelSetupRejected)
            return std::make_exception_ptr(ProviderError::unavailable("The server at " + label +
                                                                      " refused to open a session: " +
                                                                      boundedForeignText(e.description())));
    } catch (...) {
        // every other failure is the connection's
    }
    return std::make_exception_ptr(
        ProviderError::unavailable("Could not reach " + label + ": " + connectionFailureDetail(error)));
}

// The listed types are answers from a working server or failures on this side, so the connection
// stays usable. Anything unlisted counts as the connection's, so a new exception type thrown
// inside a withConnection body costs a connection, and possibly a repeat, unless it is added here.
bool SFTPErrorTranslator::isConnectionFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SFTPStatus&) {
        return false;
    } catch (const ProviderError&) {
        return false;
    } catch (const OperationCancelled&) {
        return false;
    } catch (const LocalFileTruncated&) {
        return false;
    } catch (const PosixError&) {
        return false;
    } catch (...) {
        return true;
    }
}

} // namespace vornhale
