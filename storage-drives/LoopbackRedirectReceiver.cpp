#include "storage-drives/LoopbackRedirectReceiver.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "storage-drives/DriveSignInError.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale::drives {

namespace {

constexpr std::size_t readBound = 8192;
constexpr std::size_t headBound = 16384;
constexpr const char* notOurs = "This page is not part of a Vornhale sign-in.";
constexpr const char* noPortOnBoth = "No port is free on both 127.0.0.1 and [::1].";
// Ports offered by the system before the receiver gives up finding one free on both loopbacks.
constexpr std::size_t portAttempts = 16;
// Before accepting again after a failure that a retry at once would meet again.
constexpr std::chrono::milliseconds acceptPause{100};

std::string page(const std::string& message) {
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
           "initial-scale=1\">\n<title>Vornhale</title></head>\n<body style=\"font: 17px -apple-system, system-ui, "
           "sans-serif; margin: 20vh auto; max-width: 28em; text-align: center;\">\n<p>" +
           message + "</p>\n</body></html>";
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoded; "+" stays "+". Nothing for a broken escape.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

struct Target {
    std::string path;
    LoopbackRedirectReceiver::Fields fields;
};

// The request target read against http://127.0.0.1/; nothing when it cannot be read.
std::optional<Target> parseTarget(std::string_view target) {
    if (target.starts_with("http://")) {
        const auto slash = target.find_first_of("/?#", 7);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    Target out;
    const auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    if (!path.empty() && !path.starts_with('/')) return Target{"/" + std::string(path), {}}; // relative: some other path
    auto decodedPath = percentDecoded(path);
    if (!decodedPath) return std::nullopt;
    out.path = *decodedPath;
    if (question == std::string_view::npos) return out;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        const auto equals = item.find('=');
        auto name = percentDecoded(item.substr(0, equals));
        auto value = percentDecoded(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        out.fields[*name] = *value; // the later value wins
    }
    return out;
}

struct Answer {
    std::string status;
    std::string message;
    // Set for an answer that decides the sign-in.
    std::optional<std::variant<LoopbackRedirectReceiver::Fields, DriveSignInError>> outcome;
};

Answer judge(const std::string& head, const std::string& expectedState) {
    const Answer bad{"400 Bad Request", notOurs, std::nullopt};
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < line.size();) {
        const auto space = line.find(' ', at);
        const auto piece = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
        if (!piece.empty()) pieces.push_back(piece);
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (pieces.size() < 2 || pieces[0] != "GET") return bad;
    const auto target = parseTarget(pieces[1]);
    if (!target) return bad;
    if (!target->path.empty() && target->path != "/") return {"404 Not Found", notOurs, std::nullopt};
    const auto& fields = target->fields;
    const auto state = fields.find("state");
    if (state == fields.end() || state->second != expectedState) return bad;
    if (const auto error = fields.find("error"); error != fields.end()) {
        const auto description = fields.find("error_description");
        const std::string text = description != fields.end() ? description->second : error->second;
        return {"200 OK", "Sign-in was not completed. You can close this window and try again in Vornhale.",
                DriveSignInError(error->second == "access_denied" ? DriveSignInError::Case::denied
                                                                   : DriveSignInError::Case::authorizationFailed,
                                 text)};
    }
    if (const auto code = fields.find("code"); code != fields.end() && !code->second.empty())
        return {"200 OK", "Vornhale is connected. You can close this window.", fields};
    return bad;
}

// The errno behind a failed socket call; asio reports it in a category of its own, which
// does not compare equal to the standard conditions.
int errnoOf(const std::error_code& error) {
    const auto& category = error.category();
    return category == asio::error::get_system_category() || category == std::system_category() ? error.value() : 0;
}

// Runs `work` on the receiver's thread and waits for it.
template <typename F> void onQueue(asio::io_context& io, F work) {
    std::promise<void> promise;
    auto done = promise.get_future();
    asio::post(io, [&] {
        try {
            work();
            promise.set_value();
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    done.get();
}

std::string answerText(const Answer& answer) {
    const auto body = page(answer.message);
    return "HTTP/1.1 " + answer.status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

struct LoopbackRedirectReceiver::Shared : std::enable_shared_from_this<Shared> {
    struct Listener {
        explicit Listener(asio::io_context& io) : acceptor(io), pause(io) {}
        asio::ip::tcp::acceptor acceptor;
        asio::steady_timer pause;
    };
    struct Connection {
        explicit Connection(asio::ip::tcp::socket accepted)
            : socket(std::move(accepted)), deadline(socket.get_executor()) {}
        asio::ip::tcp::socket socket;
        asio::steady_timer deadline;
        std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
        std::string head;
        bool answering = false;
    };

    std::string expectedState;
    std::chrono::milliseconds headDeadline;
    std::chrono::milliseconds admissionGrace;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;
    // On the io thread only.
    std::vector<std::shared_ptr<Listener>> listeners;
    std::deque<std::shared_ptr<Connection>> connections; // oldest first
    // The outcome is read by the waiting caller: under the lock.
    std::mutex lock;
    std::condition_variable decided;
    std::optional<std::variant<Fields, DriveSignInError>> outcome;
    bool cancelled = false;

    void finish(std::variant<Fields, DriveSignInError> result) {
        {
            const std::lock_guard guard(lock);
            if (outcome || cancelled) return; // the first deciding redirect wins
            outcome = std::move(result);
        }
        decided.notify_all();
    }

    void serve(const std::shared_ptr<Listener>& listener) {
        listeners.push_back(listener);
        accept(listener);
    }

    void accept(const std::shared_ptr<Listener>& listener) {
        listener->acceptor.async_accept(
            [self = weak_from_this(), listener](std::error_code error, asio::ip::tcp::socket socket) {
                auto me = self.lock();
                if (!me || !listener->acceptor.is_open()) return; // stopped
                if (!error) {
                    me->admit(std::make_shared<Connection>(std::move(socket)));
                } else if (error != asio::error::connection_aborted) {
                    // Out of descriptors (or any other trouble the next try would meet at
                    // once): an idle connection of ours gives one back, else a pause rather
                    // than a core spent failing.
                    const bool descriptors = errnoOf(error) == EMFILE || errnoOf(error) == ENFILE;
                    if (!descriptors || !me->dropOldestIdle()) return me->acceptAfterPause(listener);
                }
                me->accept(listener);
            });
    }

    void acceptAfterPause(const std::shared_ptr<Listener>& listener) {
        listener->pause.expires_after(acceptPause);
        listener->pause.async_wait([self = weak_from_this(), listener](std::error_code error) {
            auto me = self.lock();
            if (!me || error || !listener->acceptor.is_open()) return;
            me->accept(listener);
        });
    }

    void admit(const std::shared_ptr<Connection>& connection) {
        std::size_t idle = 0;
        std::shared_ptr<Connection> oldestIdle;
        for (const auto& other : connections) {
            if (other->answering) continue;
            if (!oldestIdle) oldestIdle = other;
            ++idle;
        }
        if (idle >= heldConnections) {
            if (std::chrono::steady_clock::now() - oldestIdle->accepted < admissionGrace) {
                // Closing a connection that just came could close the browser's before its
                // head: the newcomer is refused instead.
                std::error_code ignored;
                connection->socket.close(ignored); // a refused peer may have left already
                return;
            }
            close(oldestIdle);
        }
        connections.push_back(connection);
        connection->deadline.expires_after(headDeadline);
        connection->deadline.async_wait(
            [self = weak_from_this(), weak = std::weak_ptr(connection)](std::error_code error) {
                auto me = self.lock();
                auto timedOut = weak.lock();
                if (me && timedOut && !error) me->close(timedOut);
            });
        readHead(connection);
    }

    // Closes the oldest connection still sending its head; false when there is none.
    bool dropOldestIdle() {
        for (const auto& connection : connections)
            if (!connection->answering) {
                close(std::shared_ptr(connection));
                return true;
            }
        return false;
    }

    void close(const std::shared_ptr<Connection>& connection) {
        std::error_code ignored;
        connection->socket.close(ignored); // closing a socket the peer already left cannot fail in a way that matters
        connection->deadline.cancel();
        std::erase(connections, connection);
    }

    void readHead(const std::shared_ptr<Connection>& connection) {
        auto chunk = std::make_shared<std::array<char, readBound>>();
        connection->socket.async_read_some(
            asio::buffer(*chunk), [self = weak_from_this(), connection, chunk](std::error_code error, std::size_t n) {
                auto me = self.lock();
                if (!me) return;
                auto& head = connection->head;
                head.append(chunk->data(), n);
                if (const auto end = head.find("\r\n\r\n"); end != std::string::npos)
                    return me->respond(connection, judge(head.substr(0, end), me->expectedState));
                if (error) return me->close(connection); // closed or failed before its head was whole
                if (head.size() > headBound)
                    return me->respond(connection, {"431 Request Header Fields Too Large", notOurs, std::nullopt});
                me->readHead(connection);
            });
    }

    void respond(const std::shared_ptr<Connection>& connection, Answer answer) {
        connection->answering = true;
        auto text = std::make_shared<std::string>(answerText(answer));
        auto outcome = std::make_shared<Answer>(std::move(answer));
        asio::async_write(connection->socket, asio::buffer(*text),
                          [self = weak_from_this(), connection, text, outcome](std::error_code, std::size_t) {
                              auto me = self.lock();
                              if (!me) return;
                              // The browser has its page before the sign-in goes on.
                              std::error_code ignored;
                              connection->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                              me->close(connection);
                              if (outcome->outcome) me->finish(std::move(*outcome->outcome));
                          });
    }

    void closeAll() {
        std::error_code ignored;
        for (auto& listener : listeners) {
            listener->acceptor.close(ignored);
            listener->pause.cancel();
        }
        listeners.clear();
        for (const auto& connection : connections) {
            connection->socket.close(ignored);
            connection->deadline.cancel();
        }
        connections.clear();
    }
};

LoopbackRedirectReceiver::LoopbackRedirectReceiver(std::string expectedState, std::chrono::milliseconds headDeadline,
                                                   std::chrono::milliseconds admissionGrace)
    : shared_(std::make_shared<Shared>()) {
    shared_->expectedState = std::move(expectedState);
    shared_->headDeadline = headDeadline;
    shared_->admissionGrace = admissionGrace;
    shared_->thread = std::thread([shared = shared_.get()] { shared->io.run(); });
}

LoopbackRedirectReceiver::~LoopbackRedirectReceiver() {
    stop();
    shared_->work.reset();
    shared_->io.stop();
    shared_->thread.join();
}

std::uint16_t LoopbackRedirectReceiver::start(bool includingIPv6) {
    using asio::ip::tcp;
    using Listener = Shared::Listener;
    auto open = [&](const asio::ip::address& host, std::uint16_t port) {
        auto listener = std::make_shared<Listener>(shared_->io);
        auto& acceptor = listener->acceptor;
        const tcp::endpoint endpoint(host, port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        if (host.is_v6()) acceptor.set_option(asio::ip::v6_only(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        return listener;
    };
    auto serve = [&](const std::vector<std::shared_ptr<Listener>>& both) {
        onQueue(shared_->io, [&] {
            for (const auto& listener : both) shared_->serve(listener);
        });
    };
    // The OneDrive redirect names localhost, which a browser may try on [::1] first: whoever
    // holds [::1] at our port would be handed the code. Such ports stay bound on 127.0.0.1
    // until a port free on both is found, so the system offers a new one each time.
    std::vector<std::shared_ptr<Listener>> passedOver;
    for (std::size_t attempt = 0;; ++attempt) {
        std::shared_ptr<Listener> v4;
        try {
            v4 = open(asio::ip::address_v4::loopback(), 0);
        } catch (const std::system_error& e) {
            throw DriveSignInError(DriveSignInError::Case::listenerFailed,
                                   passedOver.empty() ? e.code().message() : noPortOnBoth);
        }
        const std::uint16_t port = v4->acceptor.local_endpoint().port();
        if (port == 0) throw DriveSignInError(DriveSignInError::Case::listenerFailed, "The listener has no port.");
        if (!includingIPv6) {
            serve({v4});
            return port;
        }
        try {
            serve({v4, open(asio::ip::address_v6::loopback(), port)});
            return port;
        } catch (const std::system_error& e) {
            const int error = errnoOf(e.code());
            if (error == EADDRINUSE) {
                if (attempt + 1 == portAttempts)
                    throw DriveSignInError(DriveSignInError::Case::listenerFailed, noPortOnBoth);
                passedOver.push_back(std::move(v4));
                continue;
            }
            // No IPv6 loopback on this machine: nobody can listen there, and a browser asking
            // [::1] is refused and turns to 127.0.0.1.
            const bool noIPv6 = error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
            if (!noIPv6) throw DriveSignInError(DriveSignInError::Case::listenerFailed, e.code().message());
            serve({v4});
            return port;
        }
    }
}

LoopbackRedirectReceiver::Fields LoopbackRedirectReceiver::redirect(std::chrono::duration<double> timeout,
                                                                     std::stop_token stop) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    auto& shared = *shared_;
    // Before the lock: a stop asked already runs the callback here and now.
    const std::stop_callback onStop(stop, [&shared] {
        {
            const std::lock_guard inner(shared.lock);
            if (!shared.outcome) shared.cancelled = true;
        }
        shared.decided.notify_all();
    });
    std::unique_lock guard(shared.lock);
    shared.decided.wait_until(guard, deadline, [&] { return shared.outcome.has_value() || shared.cancelled; });
    if (!shared.outcome && !shared.cancelled) shared.outcome = DriveSignInError(DriveSignInError::Case::timedOut);
    if (!shared.outcome) throw OperationCancelled();
    if (auto* failure = std::get_if<DriveSignInError>(&*shared.outcome)) throw *failure;
    return std::get<Fields>(*shared.outcome);
}

void LoopbackRedirectReceiver::stop() {
    if (shared_->io.stopped()) return;
    onQueue(shared_->io, [shared = shared_.get()] { shared->closeAll(); });
}

} // namespace vornhale::drives
