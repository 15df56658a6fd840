/*
 * Sorts a caught exception by its dynamic type, the first matching test deciding the kind. SQLite
 * errors are judged by their code as well. A failure held as an exception_ptr is rethrown to
 * regain its type and then goes through the same tests, so both forms get the same answer.
 */
#include "core/engine/Failure.hpp"

#include <sqlite3.h>

#include "core/engine/EngineError.hpp"
#include "core/record/RoomStore.hpp"
#include "core/record/SQLiteDatabase.hpp"
#include "platform/Error.hpp"
#include "storage/ProviderError.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

bool isRecordFault(const std::exception& error) noexcept {
    if (dynamic_cast<const RoomStore::RecordDamaged*>(&error) != nullptr) return true;
    const auto* sql = dynamic_cast<const SQLiteError*>(&error);
    if (sql == nullptr) return false;
    // SQLite's extended codes keep the primary code in the low byte: SQLITE_IOERR_READ is 266, and
    // 266 & 0xFF gives 10, SQLITE_IOERR.
    switch (sql->code() & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
        return true;
    default:
        return false;
    }
}

FailureKind classifyFailure(const std::exception& error) noexcept {
    if (dynamic_cast<const OperationCancelled*>(&error) != nullptr) return FailureKind::cancelled;
    if (const auto* engine = dynamic_cast<const EngineError*>(&error)) {
        switch (engine->kind()) {
        case EngineError::Kind::networkPaused:
            return FailureKind::paused;
        case EngineError::Kind::storageUnavailable:
            return FailureKind::storage;
        case EngineError::Kind::contentMissing:
        case EngineError::Kind::contentDamaged:
            return FailureKind::content;
        }
    }
    if (dynamic_cast<const ProviderError*>(&error) != nullptr) return FailureKind::storage;
    if (isRecordFault(error)) return FailureKind::record;
    if (dynamic_cast<const PosixError*>(&error) != nullptr) return FailureKind::host;
    return FailureKind::other;
}

FailureKind classifyFailure(const std::exception_ptr& error) noexcept {
    // Rethrowing a null pointer is undefined behaviour, so it is answered first.
    if (!error) return FailureKind::other;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Caught by reference, so the dynamic type survives for the casts in the other overload.
        return classifyFailure(e);
    } catch (...) {
        return FailureKind::other;
    }
}

std::string describeFailure(const std::exception_ptr& error) {
    if (!error) return "unknown failure";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Copied into the returned string, so the text outlives the exception.
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace vornhale
