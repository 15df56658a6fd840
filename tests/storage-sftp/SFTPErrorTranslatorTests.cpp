#include "storage-sftp/SFTPErrorTranslator.hpp"


#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <gtest/gtest.h>

#include "KeyTools.hpp"
#include "LoopbackListener.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/net/Channel.hpp"
#include "VornhaleSSH/net/ClientBootstrap.hpp"
#include "storage-sftp/SFTPSession.hpp"
#include "storage-sftp/SSHConnection.hpp"
#include "storage-sftp/UserPrivateKey.hpp"
#include "storage/StorageProvider.hpp"
#include "support/SshdServer.hpp"

using namespace vornhale;
using vornhale::testing::SshdServer;
using vornhale::testing::TempDir;
namespace vt = vornhale::testing;
namespace fs = std::filesystem;
using Code = ProviderError::Code;

namespace {

ssh::SSHPublicKey keyOfFile(const fs::path& file) {
    return ssh::SSHPublicKey::fromOpenSSH(vt::firstTwoFields(vt::readText(file)));
}

ssh::SSHPublicKey freshKey(const TempDir& dir, const std::string& name) {
    vt::newPublicKey(dir / name, "-N '' -t ed25519");
    return keyOfFile(dir / (name + ".pub"));
}

struct Translated {
    Code code;
    std::string message;
};

Translated translated(const SFTPErrorTranslator& translator, std::exception_ptr error) {
    try {
        std::rethrow_exception(translator.translate(error));
    } catch (const ProviderError& e) {
        return {e.code(), e.what()};
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a ProviderError: " << e.what();
    }
    return {Code::other, ""};
}

template <typename E> Translated translated(const SFTPErrorTranslator& translator, E error) {
    return translated(translator, std::make_exception_ptr(std::move(error)));
}

const SFTPErrorTranslator atPort(int port) { return SFTPErrorTranslator{SSHEndpoint{"127.0.0.1", port}, std::nullopt}; }

TEST(SFTPErrorTranslator, RowsGiveTheirCaseAndText) {
    const auto t = atPort(2222);
    const std::string label = "127.0.0.1:2222";
    struct Case {
        std::exception_ptr error;
        Code code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(LocalFileTruncated()), Code::other, "The file changed while it was being uploaded."},
        {std::make_exception_ptr(PosixError("read", EIO)), Code::other,
         "The file to upload could not be read: " + std::string(std::strerror(EIO))},
        {std::make_exception_ptr(SFTPSessionError::closed("the connection was closed.")), Code::unavailable,
         "The connection to " + label + " was lost: the connection was closed."},
        {std::make_exception_ptr(SFTPSessionError::closed()), Code::unavailable,
         "The connection to " + label + " was lost."},
        {std::make_exception_ptr(SFTPSessionError::protocolViolation("The server does not offer SFTP for this account.")),
         Code::other, "The server does not offer SFTP for this account."},
        {std::make_exception_ptr(SFTPSessionError::timedOut()), Code::unavailable,
         "The server at " + label + " stopped responding."},
        {std::make_exception_ptr(ssh::SSHError::protocolViolation("transport", "bad")), Code::unavailable,
         "Could not reach " + label + ": " + ssh::SSHError::protocolViolation("transport", "bad").description()},
        {std::make_exception_ptr(ssh::SSHError::channelSetupRejected(1, "administratively prohibited")),
         Code::unavailable,
         "The server at " + label + " refused to open a session: " +
             ssh::SSHError::channelSetupRejected(1, "administratively prohibited").description()},
        {std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category(), "recv")), Code::unavailable,
         "Could not reach " + label + ": " + std::strerror(ECONNRESET)},
        {std::make_exception_ptr(net::ChannelError(net::ChannelError::Kind::connectTimeout)), Code::unavailable,
         "Could not reach " + label + ": the connection timed out."},
        {std::make_exception_ptr(net::ConnectError("nowhere", 2222, {}, std::string("Name or service not known"),
                                                   std::string("Name or service not known"), false)),
         Code::unavailable, "Could not reach " + label + ": the host name could not be found."},
        {std::make_exception_ptr(net::ConnectError("nowhere", 2222, {}, std::nullopt, std::nullopt, false)),
         Code::unavailable, "Could not reach " + label + ": the connection failed."},
        {std::make_exception_ptr(SSHHandshakeError::timedOut()), Code::unavailable,
         "The server at " + label + " did not finish signing in in time."},
        {std::make_exception_ptr(SSHHandshakeError::authenticationFailed("The server rejected the password for me.")),
         Code::unauthorized, "The server rejected the password for me."},
    };
    for (const auto& c : cases) {
        const auto result = translated(t, c.error);
        EXPECT_EQ(result.code, c.code) << c.message;
        EXPECT_EQ(result.message, c.message);
    }
}

TEST(SFTPErrorTranslator, StatusesFollowTheirTable) {
    const auto t = atPort(22);
    struct Case {
        std::uint32_t code;
        std::string message;
        Code result;
        std::string text;  // empty for quotaExceeded
    };
    const std::vector<Case> cases = {
        {14, "", Code::quotaExceeded, ""},
        {15, "", Code::quotaExceeded, ""},
        {4, "Write failed: NO SPACE left on device", Code::quotaExceeded, ""},
        {4, "Disk is full", Code::quotaExceeded, ""},
        {7, "", Code::unavailable, "The server at 127.0.0.1 lost its connection to the storage behind it."},
        {6, "x", Code::unavailable, "The server at 127.0.0.1 lost its connection to the storage behind it."},
        {3, "go away", Code::other, "The server denied access: the account may not read or write in the chosen folder."},
        {4, "FAILURE", Code::other, "The server reported an error: failure."},
        {2, "No such file", Code::other, "The server reported an error: no such file."},
        {4, "odd", Code::other, "The server reported an error: odd (failure)."},
        {99, "", Code::other, "The server reported an error: status 99."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto result = translated(t, SFTPStatus(c.code, c.message));
        EXPECT_EQ(result.code, c.result);
        if (!c.text.empty()) {
            EXPECT_EQ(result.message, c.text);
        }
        EXPECT_EQ(ProviderError(t.statusError(c.code, c.message)).code(), c.result);
    }
}

TEST(SFTPErrorTranslator, ProviderErrorsAndCancellationsPassUnchanged) {
    const auto t = atPort(2222);
    auto unauthorized = std::make_exception_ptr(ProviderError::unauthorized("No password is stored."));
    EXPECT_EQ(t.translate(unauthorized), unauthorized);
    auto cancelled = std::make_exception_ptr(OperationCancelled());
    EXPECT_EQ(t.translate(cancelled), cancelled);
    auto once = t.translate(std::make_exception_ptr(SFTPSessionError::timedOut()));
    EXPECT_EQ(t.translate(once), once);
}

TEST(SFTPErrorTranslator, ConnectionFailuresAreThoseOfTheLinkOrTheProtocol) {
    for (auto error : {std::make_exception_ptr(SFTPStatus(4, "")), std::make_exception_ptr(LocalFileTruncated()),
                       std::make_exception_ptr(PosixError("read", EIO)),
                       std::make_exception_ptr(ProviderError::quotaExceeded()),
                       std::make_exception_ptr(OperationCancelled())})
        EXPECT_FALSE(SFTPErrorTranslator::isConnectionFailure(error));
    for (auto error : {std::make_exception_ptr(SFTPSessionError::closed()),
                       std::make_exception_ptr(SSHHandshakeError::timedOut()),
                       std::make_exception_ptr(ssh::SSHError::protocolViolation("a", "b")),
                       std::make_exception_ptr(net::ChannelError(net::ChannelError::Kind::eof))})
        EXPECT_TRUE(SFTPErrorTranslator::isConnectionFailure(error));
}

TEST(SFTPErrorTranslator, ServerTextsAreBoundedAndShowNoControlCharacters) {
    const auto t = atPort(2222);
    const std::string longText = std::string(300, 'e') + "\xC3\xA9";
    const auto status = translated(t, SFTPStatus(4, "bad\x1b[2Jthing\nhere"));
    EXPECT_EQ(status.message, "The server reported an error: bad\xEF\xBF\xBD[2Jthing\xEF\xBF\xBDhere (failure).");
    const auto closed = translated(t, SFTPSessionError::closed(longText));
    EXPECT_EQ(closed.message, "The connection to 127.0.0.1:2222 was lost: " + std::string(256, 'e') + "\xE2\x80\xA6");
    // Cut at a character, never inside one.
    EXPECT_EQ(boundedForeignText(std::string(255, 'e') + "\xC3\xA9\xC3\xA9"), std::string(255, 'e') + "\xC3\xA9\xE2\x80\xA6");
    EXPECT_EQ(boundedForeignText(std::string(256, 'e')), std::string(256, 'e'));
    EXPECT_EQ(boundedForeignText("caf\xC3"), "caf\xEF\xBF\xBD");
    const auto rejected = translated(t, ssh::SSHError::channelSetupRejected(1, std::string(400, 'r') + "\r\n"));
    EXPECT_LE(rejected.message.size(), 300u + 60u);
    EXPECT_EQ(rejected.message.find('\r'), std::string::npos);
}

TEST(SFTPErrorTranslator, AnOutgoingMessageInAnErrorNeverShowsItsPassword) {
    const auto t = atPort(2222);
    ssh::SSHMessage::UserAuthRequestMessage request{"me", "ssh-connection",
                                                    ssh::SSHMessage::UserAuthRequestMessage::Password{"hunter2-Secret"}};
    const auto error = ssh::SSHError::protocolViolation("user auth", "Cannot send " + ssh::describe(ssh::SSHMessage(request)));
    const auto result = translated(t, error);
    EXPECT_EQ(result.message.rfind("Could not reach 127.0.0.1:2222: ", 0), 0u) << result.message;
    EXPECT_EQ(result.message.find("hunter2-Secret"), std::string::npos) << result.message;
}

TEST(SFTPErrorTranslator, HostKeyMismatchNamesBothFingerprints) {
    TempDir dir("vornhale-hostkeys");
    const auto presented = freshKey(dir, "a");
    const auto confirmed = freshKey(dir, "b");
    const SFTPErrorTranslator pinned{SSHEndpoint{"127.0.0.1", 2222}, HostKey{confirmed}};
    EXPECT_EQ(translated(pinned, SSHHandshakeError::hostKeyMismatch(presented)).message,
              "The server at 127.0.0.1:2222 presented a different host key (" + presented.fingerprint() +
                  ") instead of the confirmed " + confirmed.fingerprint() +
                  ". If the server was not reinstalled, something may be intercepting the connection. Nothing was sent to it.");
    const auto fetch = translated(atPort(2222), SSHHandshakeError::hostKeyMismatch(presented));
    EXPECT_EQ(fetch.code, Code::unauthorized);
    EXPECT_EQ(fetch.message.find(" instead of the confirmed "), std::string::npos);
    EXPECT_EQ(translated(atPort(2222), SSHHandshakeError::hostKeyCaptured(presented)).message,
              "The host key was fetched without connecting.");
}

// Real servers and ports: the opener's failures, translated.
Translated openingFailure(const SFTPErrorTranslator& translator, const std::function<void()>& open) {
    try {
        open();
    } catch (...) {
        return translated(translator, std::current_exception());
    }
    ADD_FAILURE() << "opened";
    return {Code::other, ""};
}

TEST(SFTPErrorTranslatorServer, RealFailuresReadAsTheirMessages) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd({"Subsystem sftp /usr/lib/openssh/sftp-server"});
    SshdServer noSFTP;
    TempDir dir("vornhale-userkey");
    const auto line = vt::newPublicKey(dir / "id", "-N '' -t ed25519");
    sshd.authorizeKey(sshd.keyUser(), line);
    noSFTP.authorizeKey(noSFTP.keyUser(), line);
    const auto keys = UserPrivateKey::read(vt::readText(dir / "id"), std::nullopt).offers;
    const auto hostKey = keyOfFile(sshd.hostKey("ed25519").string() + ".pub");
    const std::string label = "127.0.0.1:" + std::to_string(sshd.port());
    const SFTPErrorTranslator t{SSHEndpoint{"127.0.0.1", sshd.port()}, HostKey{hostKey}};

    const auto other = freshKey(dir, "other");
    const auto mismatch = openingFailure(SFTPErrorTranslator{t.endpoint, HostKey{other}}, [&] {
        SSHConnection::open(t.endpoint, SSHCredentials{sshd.keyUser(), keys, std::nullopt}, HostKeyPolicy::pin(other));
    });
    EXPECT_EQ(mismatch.code, Code::unauthorized);
    EXPECT_EQ(mismatch.message.rfind("The server at " + label + " presented a different host key (" +
                                         hostKey.fingerprint() + ") instead of the confirmed " + other.fingerprint(),
                                     0),
              0u)
        << mismatch.message;

    const auto refused = openingFailure(t, [&] {
        SSHConnection::open(t.endpoint, SSHCredentials{"nobody-here", keys, std::nullopt}, HostKeyPolicy::pin(hostKey));
    });
    EXPECT_EQ(refused.code, Code::unauthorized);
    EXPECT_EQ(refused.message, "The server rejected the private key for nobody-here.");

    const SFTPErrorTranslator tn{SSHEndpoint{"127.0.0.1", noSFTP.port()}, std::nullopt};
    const auto notOffered = openingFailure(tn, [&] {
        SSHConnection::open(tn.endpoint, SSHCredentials{noSFTP.keyUser(), keys, std::nullopt},
                            HostKeyPolicy::pin(keyOfFile(noSFTP.hostKey("ed25519").string() + ".pub")));
    });
    EXPECT_EQ(notOffered.code, Code::other);
    EXPECT_EQ(notOffered.message, "The server does not offer SFTP for this account.");
}


TEST(SFTPErrorTranslatorServer, LinkFailuresNameTheServer) {
    vt::LoopbackListener silent;
    const SFTPErrorTranslator ts{SSHEndpoint{"127.0.0.1", silent.port()}, std::nullopt};
    SSHConnectionLimits limits;
    limits.handshake = std::chrono::milliseconds(300);
    EXPECT_EQ(openingFailure(ts, [&] { SSHConnection::open(ts.endpoint, SSHCredentials{}, HostKeyPolicy::capture(), limits); })
                  .message,
              "The server at 127.0.0.1:" + std::to_string(silent.port()) + " did not finish signing in in time.");

    vt::LoopbackListener closed;
    closed.close();
    const SFTPErrorTranslator tc{SSHEndpoint{"127.0.0.1", closed.port()}, std::nullopt};
    const auto refused =
        openingFailure(tc, [&] { SSHConnection::open(tc.endpoint, SSHCredentials{}, HostKeyPolicy::capture()); });
    EXPECT_EQ(refused.code, Code::unavailable);
    EXPECT_EQ(refused.message,
              "Could not reach 127.0.0.1:" + std::to_string(closed.port()) + ": " + std::strerror(ECONNREFUSED));
}

TEST(SFTPErrorTranslatorServer, AFullAcceptQueueTimesTheConnectOut) {
    // With a backlog of 0 the kernel keeps one connection waiting; the next is never answered.
    vt::LoopbackListener full(0);
    const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(full.port()));
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const SFTPErrorTranslator t{SSHEndpoint{"127.0.0.1", full.port()}, std::nullopt};
    SSHConnectionLimits limits;
    limits.connect = std::chrono::milliseconds(500);
    const auto result =
        openingFailure(t, [&] { SSHConnection::open(t.endpoint, SSHCredentials{}, HostKeyPolicy::capture(), limits); });
    ::close(waiting);
    EXPECT_EQ(result.code, Code::unavailable);
    EXPECT_EQ(result.message, "Could not reach 127.0.0.1:" + std::to_string(full.port()) + ": the connection timed out.");
}

} // namespace
