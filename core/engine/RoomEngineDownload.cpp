// The one step every download from a storage goes through: paused network, the download
// gate, the transfer in the status, retries of transient failures, the speed estimate and
// the record of a failure.
#include <chrono>
#include <condition_variable>

#include "core/engine/EngineError.hpp"
#include "core/engine/RoomEngine.hpp"
#include "platform/Iso8601.hpp"

namespace vornhale {

namespace {

// A download is tried at most this many times more, waiting 0.7 s, then 1.4 s.
constexpr int retries = 2;
constexpr double retryWait = 0.7;

bool isPausedError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineError& e) {
        return e.kind() == EngineError::Kind::networkPaused;
    } catch (...) {
        return false;
    }
}

// Transient storage failures, and failures that are not the storage's own word (a broken
// connection, a file error of a local storage).
bool mayRetry(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProviderError& e) {
        return e.isTransient();
    } catch (const EngineError&) {
        return false;
    } catch (...) {
        return true;
    }
}

std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown failure.";
    }
}

} // namespace

Bytes RoomEngine::download(const std::string& from, const std::string& name, std::int64_t bytes, std::int64_t total,
                           std::int64_t done, bool packed, const DownloadOperation& operation, std::stop_token stop) {
    const auto paused = [this] { return withRuntime([](Runtime& r) { return r.networkPaused; }); };
    if (paused()) throw EngineError::networkPaused();

    if (!downloadGate_.enter(stop)) throw OperationCancelled();
    struct SlotBack {
        Gate& gate;
        ~SlotBack() { gate.release(); }
    } slotBack{downloadGate_};
    if (stop.stop_requested()) throw OperationCancelled();
    if (paused()) throw EngineError::networkPaused();

    Uuid transfer;
    if (packed) {
        Transfer t{.id = Uuid::random(),
                   .direction = Transfer::Direction::down,
                   .name = name,
                   .providerID = from,
                   .total = bytes,
                   .done = 0,
                   .startedAt = dateNow()};
        transfer = t.id;
        withRuntime([&](Runtime& r) { r.transfers.emplace(transfer, std::move(t)); });
    } else {
        transfer = startTransfer(Transfer::Direction::down, name, from, total, done);
    }
    struct TransferEnd {
        RoomEngine& engine;
        Uuid id;
        bool packed;
        ~TransferEnd() {
            if (!packed) {
                // The transfer is shared by every download of the file; the last one ends it.
                const bool last = engine.withRuntime([&](Runtime& r) {
                    auto it = r.transferRequests.find(id);
                    if (it != r.transferRequests.end() && --it->second > 0) return false;
                    if (it != r.transferRequests.end()) r.transferRequests.erase(it);
                    return true;
                });
                if (!last) return;
            }
            engine.endTransfer(id);
        }
    } transferEnd{*this, transfer, packed};

    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            const auto storage = provider(from, stop);
            const auto start = std::chrono::steady_clock::now();
            Bytes data = operation(*storage, stop);
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto count = static_cast<std::int64_t>(data.size());
            noteProviderSpeed(from, Transfer::Direction::down, count, elapsed);
            withRuntime([&](Runtime& r) { r.downloaded += count; });
            withRuntime([&](Runtime& r) { r.noteProgress(transfer, count); });
            noteProviderSuccess(from);
            return data;
        } catch (...) {
            failure = std::current_exception();
        }
        if (isPausedError(failure)) throw EngineError::networkPaused();
        if (isCancellation(failure, stop)) std::rethrow_exception(failure);
        if (mayRetry(failure) && attempt < retries && !stop.stop_requested()) {
            dropConnection(from);
            // A cancelled wait just ends early; the next attempt then meets the cancellation.
            std::mutex lock;
            std::condition_variable_any never;
            std::unique_lock held(lock);
            options_.waitClock->waitUntil(held, never, options_.waitClock->now() + retryWait * (attempt + 1), stop,
                                          [] { return false; });
            continue;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            noteProviderFailure(from, e, stop);
        } catch (...) {
        }
        RoomEvent event;
        event.time = dateNow();
        event.kind = RoomEvent::Kind::failed;
        event.path = name;
        event.detail = failureText(failure);
        event.bytes = bytes;
        store_->log(event);
        std::rethrow_exception(failure);
    }
}

} // namespace vornhale
