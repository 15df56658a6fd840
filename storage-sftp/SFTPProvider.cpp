/*
 * Implements storage operations over SFTP by running each as a body inside withConnection, which
 * leases a pooled connection, repeats the body once if a reused connection turns out broken, and
 * translates failures. Uploads write a temporary file beside the target and rename it into place,
 * and listings remove old temporary files they meet. Object keys go through objectPath before they
 * become server paths. Settings, credentials and what was learnt about the server sit in Shared,
 * which the pool's opening threads use as well.
 */
#include "storage-sftp/SFTPProvider.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <thread>
#include <unistd.h>

#include "platform/Log.hpp"
#include "platform/Uuid.hpp"

namespace vornhale {

struct SFTPProvider::Shared {
    SFTPSettings settings;
    SFTPCredentialSource credentials;
    SSHConnectionLimits limits;
    mutable std::mutex lock;
    std::optional<bool> reportsQuota;
    bool verifiedRoot = false;

    Shared(SFTPSettings s, const ProviderConfig& config, std::shared_ptr<const SecretStore> secrets,
           SSHConnectionLimits l)
        : settings(std::move(s)), credentials(config, std::move(secrets), settings.username), limits(l) {}

    // The opener the pool runs: it holds this box, never the provider.
    std::shared_ptr<SSHConnection> open(std::stop_token stop) {
        auto connection = SSHConnection::open(settings.endpoint, credentials.credentials(),
                                              HostKeyPolicy::pin(settings.hostKey.key), limits, stop);
        const bool statvfs = connection->session()->server().extensions.contains(statvfsExtension);
        std::lock_guard guard(lock);
        reportsQuota = statvfs;
        return connection;
    }
};

namespace {

// The upper four bits of the mode hold the file type: 0x81A4 masked gives 0x8000, a regular file,
// and 0x41ED gives 0x4000, a folder.
constexpr std::uint32_t typeMask = 0xF000;
constexpr std::uint32_t regularFile = 0x8000;
constexpr std::uint32_t directory = 0x4000;
constexpr std::uint32_t operationUnsupported = 8;

const Logger logger("vornhale", "sftp");

// A plain cast would turn a value above the signed maximum into a negative size.
std::int64_t clamped(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw OperationCancelled();
}

const SFTPStatus* statusOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SFTPStatus& status) {
        // The exception object outlives the handler: the exception_ptr keeps it.
        return &status;
    } catch (...) {
        return nullptr;
    }
}

bool isStatus(const std::exception_ptr& error, std::uint32_t code) {
    const SFTPStatus* status = statusOf(error);
    return status && status->code() == code;
}

// A folder's attributes: no permissions count as a folder.
bool isFolder(const SFTPAttributes& attributes) {
    return !attributes.permissions || (*attributes.permissions & typeMask) == directory;
}

// The folder part of a server path: up to its last "/" when that is not the first character.
std::optional<std::string> parentOf(const std::string& path) {
    // "a/b/c" gives "a/b", while "a" and "/a" give nothing, which is what ends the recursion in
    // makeFolders.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    return path.substr(0, slash);
}

// The task holds its own copies of session and handle, so it may run after the caller has
// returned. The caller learns nothing of a failed close, so a close whose result matters must be
// made directly, as writeObject does.
void closeLater(const SFTPSession& session, const Bytes& handle) {
    session.eventLoop().execute([session, handle] { session.closeWithoutWaiting(handle); });
}

// The ".~" start keeps these files out of listings, and the UUID is what isAbandonedUpload looks
// for, so the three must change together.
std::string transientName() { return ".~" + Uuid::random().upperText(); }

// Makes the folder and any missing parents; raises the first MKDIR's status.
void makeFolders(const std::string& path, const SFTPSession& session) {
    try {
        session.mkdir(path);
        return;
    } catch (const SFTPStatus& first) {
        std::exception_ptr raised = std::current_exception();
        bool made = false;
        // Parents are made only once the server reports one missing. For "a/b/c" with only "a"
        // there, the first call fails, the recursion makes "a/b", and the second call makes
        // "a/b/c". A parent that cannot be made ends the whole call with the parent's own status.
        if (first.code() == SFTPStatus::noSuchFile) {
            if (auto parent = parentOf(path)) {
                makeFolders(*parent, session);
                try {
                    session.mkdir(path);
                    made = true;
                } catch (const SFTPStatus&) {
                    // judged by the STAT below
                }
            }
        }
        if (made) return;
        SFTPAttributes attributes;
        try {
            attributes = session.stat(path);
        } catch (const SFTPStatus&) {
            std::rethrow_exception(raised);
        }
        if (isFolder(attributes)) return;  // there already, perhaps made by another task just now
        std::rethrow_exception(raised);
    }
}

// Progress that only grows: a retried write starts from zero again.
class HighWaterMark {
public:
    explicit HighWaterMark(const UploadProgress& report) : report_(report) {}
    void advance(std::int64_t n) {
        // The report runs under the lock, so reported values arrive in rising order; a callback
        // that called advance again would block itself. If a first attempt reached 5000 bytes, a
        // repeat stays silent until it passes 5000. A value of 0 is not reported.
        std::lock_guard guard(lock_);
        if (highest_ >= n) return;
        highest_ = n;
        if (report_) report_(n);
    }

private:
    std::mutex lock_;
    const UploadProgress& report_;
    std::int64_t highest_ = 0;
};

bool isOutOfSpace(const std::string& path, std::int64_t size, const SFTPSession& session) {
    if (!session.server().extensions.contains(statvfsExtension)) return false;
    // "/file" is checked at "/" and a bare "file" at ".", the folder the session starts in.
    std::string folder = parentOf(path).value_or(path.starts_with("/") ? "/" : ".");
    try {
        const auto space = session.statvfs(folder);
        // At least 1 MiB must be free, even for a small file: a failed 10 KB upload with 500 KB
        // left counts as out of space. If the question itself fails, the answer is no and the
        // upload's own error stands.
        return space.available < std::max<std::uint64_t>(static_cast<std::uint64_t>(size), 1048576);
    } catch (const std::exception& e) {
        logger.debug("The free space beside a failed upload could not be read: {}", e.what());
        return false;
    }
}

void moveIntoPlace(const std::string& temp, const std::string& path, const SFTPSession& session) {
    // The extension replaces an existing target in one step, so the longer way below is for
    // servers without it.
    if (session.server().supports(posixRenameExtension)) return session.posixRename(temp, path);
    try {
        session.rename(temp, path);
        return;
    } catch (const SFTPStatus& first) {
        // Here the temporary file or the folder is missing, so removing the old object could not
        // help and would only lose it.
        if (first.code() == SFTPStatus::noSuchFile) throw;
        const std::exception_ptr raised = std::current_exception();
        // Plain RENAME refuses to replace: the old object goes first.
        try {
            session.remove(path);
        } catch (const SFTPStatus&) {
            std::rethrow_exception(raised);
        }
        session.rename(temp, path);
    }
}

// Raises the failure of an attempt after removing its temporary file, unless the
// connection is gone: the sweep of abandoned uploads then removes it.
[[noreturn]] void abandonAttempt(std::exception_ptr error, const std::string& temp, const SFTPSession& session) {
    if (!SFTPErrorTranslator::isConnectionFailure(error)) {
        // A failed removal is logged and not raised, so that the caller sees why the upload
        // failed.
        try {
            session.remove(temp);
        } catch (const std::exception& e) {
            logger.notice("The temporary file of a failed upload could not be removed: {}", e.what());
        }
    }
    std::rethrow_exception(error);
}

void writeObject(int descriptor, std::int64_t size, const std::string& path, const SFTPSession& session,
                 HighWaterMark& mark, const std::stop_token& stop) {
    // The temporary file lies in the target's own folder, so the final rename does not cross
    // folders: "a/b" is written as "a/" plus the transient name. Readers of the path meet no
    // half-written object.
    const std::string temp = (path.rfind('/') == std::string::npos ? std::string()
                                                                    : path.substr(0, path.rfind('/') + 1)) +
                             transientName();
    Bytes handle;
    try {
        handle = session.open(temp, SFTPOpenFlags::writeCreateTruncate);
    } catch (const SFTPStatus& status) {
        const auto parent = parentOf(path);
        // The folder is made only after an open has failed, which spares the usual upload the
        // extra requests. Some servers report a missing folder as a general failure, so both codes
        // lead here; the second open is the last try.
        if ((status.code() != SFTPStatus::failure && status.code() != SFTPStatus::noSuchFile) || !parent) throw;
        makeFolders(*parent, session);
        handle = session.open(temp, SFTPOpenFlags::writeCreateTruncate);
    }
    try {
        session.write(handle, descriptor, size, [&mark](std::int64_t sent) { mark.advance(sent); }, stop);
        if (session.server().supports(fsyncExtension)) session.fsync(handle);
        // This close is awaited, with the long patience, because a server may report a failed
        // write only now. Renaming before it succeeds could put an incomplete file in place.
        session.close(handle, SFTPSession::Patience::long_);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        closeLater(session, handle);
        // The free space is read before abandonAttempt deletes the temporary file, which may
        // itself fill the disk; after the deletion there could seem to be room. The replacement
        // error is no connection failure, so the file is still removed.
        if (isStatus(error, SFTPStatus::failure) && isOutOfSpace(path, size, session))
            error = std::make_exception_ptr(ProviderError::quotaExceeded());
        abandonAttempt(error, temp, session);
    }
    try {
        moveIntoPlace(temp, path, session);
    } catch (...) {
        abandonAttempt(std::current_exception(), temp, session);
    }
}

// Reads `count` bytes at `offset` of an open object and closes it.
Bytes readOpen(const SFTPSession& session, const Bytes& handle, std::int64_t offset, std::int64_t count,
               const std::stop_token& stop) {
    Bytes data;
    // The handle is closed on each way out, so callers must not close it again. An end of file
    // means the object holds fewer bytes than asked for, which is an error here and not a short
    // result.
    try {
        data = session.read(handle, offset, count, stop);
    } catch (const SFTPStatus& status) {
        closeLater(session, handle);
        if (status.code() == SFTPStatus::endOfFile)
            throw ProviderError::other("The stored object is shorter than expected.");
        throw;
    } catch (...) {
        closeLater(session, handle);
        throw;
    }
    closeLater(session, handle);
    return data;
}

Bytes openForReading(const SFTPSession& session, const std::string& path) {
    try {
        return session.open(path, SFTPOpenFlags::read);
    } catch (const SFTPStatus& status) {
        if (status.code() == SFTPStatus::noSuchFile) throw ProviderError::notFound();
        throw;
    }
}

// A refused key as a message shows it: a control character (NUL would end the text) as U+FFFD.
std::string shownKey(const std::string& key) {
    std::string shown;
    for (const char c : key) {
        // Without the cast, bytes above 0x7F could be negative and count as control characters,
        // which would spoil UTF-8 keys.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            shown += "\xEF\xBF\xBD";
        else
            shown += c;
    }
    return shown;
}

// A name from the server that cannot be a segment of a path below the folder.
bool isForeignName(const std::string& name) {
    return name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos;
}

} // namespace

// The translator and the pool's opener are built from shared_, so it must be initialised before
// both. Nothing connects here; the first lease does.
SFTPProvider::SFTPProvider(const ProviderConfig& config, std::shared_ptr<const SecretStore> secrets,
                           SSHConnectionLimits limits)
    : shared_(std::make_shared<Shared>(SFTPSettings::parse(config.settings), config, std::move(secrets), limits)),
      translator_{shared_->settings.endpoint, shared_->settings.hostKey},
      pool_(poolLimit, idleTimeoutSeconds, [shared = shared_](std::stop_token stop) { return shared->open(stop); }) {}

// Waits for openings under way, and closes connections even if they are still leased.
SFTPProvider::~SFTPProvider() { pool_.shutdown(); }

const SFTPSettings& SFTPProvider::settings() const { return shared_->settings; }

ProviderCapabilities SFTPProvider::capabilities() const {
    ProviderCapabilities capabilities;
    {
        std::lock_guard guard(shared_->lock);
        // Until a connection has shown what the server offers, quota support is assumed.
        capabilities.reportsQuota = shared_->reportsQuota.value_or(true);
    }
    capabilities.preferredConcurrency = 4;
    capabilities.slowWithManyObjects = false;
    return capabilities;
}

KeyNaming SFTPProvider::naming() const {
    KeyNaming naming;
    naming.removedPrefixes = {".~"};
    naming.unit = KeyNaming::Unit::utf8Bytes;
    naming.maxNameLength = 255;
    naming.maxKeyLength = 1024;
    return naming;
}

std::string SFTPProvider::objectPath(const std::string& key, bool allowingRoot) const {
    // Only list allows the empty key, which stands for the storage's own folder; the other callers
    // pass false.
    if (key.empty() && allowingRoot) return shared_->settings.remotePath("");
    // The server ends a path at NUL and reads "." and ".." itself: such a key could name
    // another object or leave the folder.
    if (!KeyNaming::isUsable(key)) throw ProviderError::other("\"" + shownKey(key) + "\" is not a valid object key.");
    return shared_->settings.remotePath(key);
}

// The body may run twice, so it must be repeatable from its start, and it must return a value
// because the result is stored before the lease goes back; bodies with nothing to say return true.
// The stop token is looked at only before the repeat, so a body that should end early has to check
// it itself.
template <typename Body> auto SFTPProvider::withConnection(Body&& body, std::stop_token stop) {
    auto acquire = [&] {
        try {
            return pool_.acquire(false);
        } catch (...) {
            std::rethrow_exception(translator_.translate(std::current_exception()));
        }
    };
    auto lease = acquire();
    std::exception_ptr error;
    try {
        auto result = body(*lease.connection->session());
        pool_.release(lease, false);
        return result;
    } catch (...) {
        error = std::current_exception();
    }
    // The lease goes back before any new one is taken, and a broken connection is discarded with
    // it. A server status such as a missing file keeps the connection in the pool.
    bool broken = SFTPErrorTranslator::isConnectionFailure(error);
    pool_.release(lease, broken);
    // An idle pooled connection may have gone stale: once more on a fresh one.
    if (broken && lease.reused && !stop.stop_requested()) {
        // The other idle connections may be just as stale, so they are dropped first; otherwise
        // the one repeat could be spent on the next dead one.
        pool_.closeIdle();
        lease = acquire();
        try {
            auto result = body(*lease.connection->session());
            pool_.release(lease, false);
            return result;
        } catch (...) {
            error = std::current_exception();
        }
        pool_.release(lease, SFTPErrorTranslator::isConnectionFailure(error));
    }
    // By now lease is the one that failed last, so the detail comes from the right connection. It
    // still holds the connection although it was released.
    error = SFTPConnectionPool::refineError(error, *lease.connection);
    std::rethrow_exception(translator_.translate(error));
}

void SFTPProvider::connect(std::stop_token stop) {
    checkStop(stop);
    const std::string root = shared_->settings.remotePath("");
    withConnection(
        [&](const SFTPSession& session) {
            auto unusable = [&](const SFTPStatus& status) {
                return ProviderError::invalidConfiguration(
                    "The folder " + root + " on the server cannot be used: " +
                    SFTPStatus(status.code(), boundedForeignText(status.message())).description() + ".");
            };
            try {
                // The inner try deals with a missing folder only. A status it rethrows, or one
                // from makeFolders, reaches the outer handler, which names the folder in a
                // configuration error.
                try {
                    const auto attributes = session.stat(root);
                    if (!isFolder(attributes))
                        throw ProviderError::invalidConfiguration(root + " on the server is a file, not a folder.");
                } catch (const SFTPStatus& status) {
                    if (status.code() != SFTPStatus::noSuchFile) throw;
                    makeFolders(root, session);
                }
                {
                    std::lock_guard guard(shared_->lock);
                    // Once a probe has succeeded, later calls stop after the folder check. The
                    // flag is not held across the probe, so two calls at the same time may both
                    // write one.
                    if (shared_->verifiedRoot) return true;
                }
                // Creating and removing a file shows that the folder is writable, which STAT alone
                // does not. A probe left behind carries a name that listings skip and later sweep.
                const std::string probe = shared_->settings.remotePath(transientName() + ".probe");
                const Bytes handle = session.open(probe, SFTPOpenFlags::writeCreateTruncate);
                closeLater(session, handle);
                session.remove(probe);
            } catch (const SFTPStatus& status) {
                throw unusable(status);
            }
            std::lock_guard guard(shared_->lock);
            shared_->verifiedRoot = true;
            return true;
        },
        stop);
}

ProviderQuota SFTPProvider::quota(std::stop_token stop) {
    checkStop(stop);
    const std::string root = shared_->settings.remotePath("");
    return withConnection(
        [&](const SFTPSession& session) {
            if (!session.server().extensions.contains(statvfsExtension)) return ProviderQuota();
            try {
                const auto space = session.statvfs(root);
                ProviderQuota quota;
                quota.total = clamped(space.total);
                // The smaller value is subtracted so that a server reporting more free than total
                // space gives 0 used instead of wrapping round. free is what the account may use,
                // so with total 100, free 30 and available 20 the result is used 70 and free 20.
                quota.used = clamped(space.total - std::min(space.free, space.total));
                quota.free = clamped(space.available);
                return quota;
            } catch (const SFTPStatus& status) {
                // A server may announce the extension and still refuse it. That is remembered for
                // capabilities, and the caller gets an empty quota instead of an error.
                if (status.code() != operationUnsupported) throw;
                std::lock_guard guard(shared_->lock);
                shared_->reportsQuota = false;
                return ProviderQuota();
            }
        },
        stop);
}

std::optional<std::string> SFTPProvider::upload(const std::string& key, const std::filesystem::path& file,
                                                std::int64_t size, const UploadProgress& progress,
                                                std::stop_token stop) {
    checkStop(stop);
    const std::string path = objectPath(key, false);
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw ProviderError::other("The file to upload could not be opened: " + std::string(std::strerror(errno)));
    // Closes the local file however the upload ends. It is opened outside withConnection, so a
    // repeated attempt uses the same descriptor.
    struct CloseLocal {
        int descriptor;
        ~CloseLocal() { ::close(descriptor); }
    } closeLocal{descriptor};
    HighWaterMark mark(progress);
    withConnection(
        [&](const SFTPSession& session) {
            writeObject(descriptor, size, path, session, mark, stop);
            return true;
        },
        stop);
    // Brings the progress to the full size if the last report fell short; if that was already
    // reached, nothing is sent.
    mark.advance(size);
    return std::nullopt;
}

Bytes SFTPProvider::download(const std::string& key, const std::optional<std::string>&, ByteRange range,
                             std::stop_token stop) {
    checkStop(stop);
    const std::string path = objectPath(key, false);
    if (range.lower < 0) throw ProviderError::other("A download cannot start before the first byte.");
    // An inverted range would be a negative count, a huge one an allocation of its size.
    if (range.upper < range.lower || range.size() > wholeObjectLimit)
        throw ProviderError::other("The requested byte range is not valid.");
    return withConnection(
        [&](const SFTPSession& session) {
            const Bytes handle = openForReading(session, path);
            return readOpen(session, handle, range.lower, range.size(), stop);
        },
        stop);
}

Bytes SFTPProvider::download(const std::string& key, const std::optional<std::string>&, std::stop_token stop) {
    checkStop(stop);
    const std::string path = objectPath(key, false);
    return withConnection(
        [&](const SFTPSession& session) {
            const Bytes handle = openForReading(session, path);
            SFTPAttributes attributes;
            // This block closes the handle only for failures before the read, because readOpen
            // closes it from then on. The size is checked against the limit before any data is
            // requested, and an object that shrinks after the STAT ends as "shorter than
            // expected".
            try {
                attributes = session.stat(path);
                if (!attributes.size)
                    throw ProviderError::other("The server did not say how large the stored object is.");
                if (*attributes.size > static_cast<std::uint64_t>(wholeObjectLimit))
                    throw ProviderError::other(tooLargeToReadWhole);
            } catch (...) {
                closeLater(session, handle);
                throw;
            }
            return readOpen(session, handle, 0, static_cast<std::int64_t>(*attributes.size), stop);
        },
        stop);
}

std::optional<RemoteObject> SFTPProvider::head(const std::string& key, const std::optional<std::string>&,
                                               std::stop_token stop) {
    checkStop(stop);
    const std::string path = objectPath(key, false);
    return withConnection(
        [&](const SFTPSession& session) -> std::optional<RemoteObject> {
            SFTPAttributes attributes;
            try {
                attributes = session.stat(path);
            } catch (const SFTPStatus& status) {
                if (status.code() == SFTPStatus::noSuchFile) return std::nullopt;
                throw;
            }
            if (!attributes.size) return std::nullopt;
            // Folders, links and devices count as no object. Without permissions the type is
            // unknown and the entry is accepted.
            if (attributes.permissions && (*attributes.permissions & typeMask) != regularFile) return std::nullopt;
            return RemoteObject{key, clamped(*attributes.size), std::nullopt};
        },
        stop);
}

void SFTPProvider::deleteObject(const std::string& key, const std::optional<std::string>&, std::stop_token stop) {
    checkStop(stop);
    const std::string path = objectPath(key, false);
    withConnection(
        [&](const SFTPSession& session) {
            try {
                session.remove(path);
            } catch (const SFTPStatus& status) {
                // An object already gone counts as deleted, so the repeat in withConnection also
                // succeeds when the first reply was lost. A general failure may hide the same
                // case, so STAT decides: if the object is still there, the first error is raised.
                if (status.code() == SFTPStatus::noSuchFile) return true;
                if (status.code() != SFTPStatus::failure) throw;
                const std::exception_ptr raised = std::current_exception();
                try {
                    session.stat(path);
                } catch (const SFTPStatus& again) {
                    if (again.code() == SFTPStatus::noSuchFile) return true;
                    throw;
                }
                std::rethrow_exception(raised);
            }
            return true;
        },
        stop);
}

bool SFTPProvider::removeFolderIfEmpty(const std::string& folder, std::stop_token stop) {
    checkStop(stop);
    const std::string path = objectPath(folder, false);
    return withConnection(
        [&](const SFTPSession& session) {
            try {
                session.rmdir(path);
            } catch (const SFTPStatus& status) {
                if (status.code() == SFTPStatus::noSuchFile) return true;
                // Servers refuse a folder that is not empty with either of these codes. If STAT
                // still finds it the answer is false, which also covers a folder the account may
                // not remove; true means the folder is gone.
                if (status.code() != SFTPStatus::permissionDenied && status.code() != SFTPStatus::failure) throw;
                try {
                    session.stat(path);
                } catch (const SFTPStatus& again) {
                    if (again.code() == SFTPStatus::noSuchFile) return true;
                    throw;
                }
                return false;
            }
            return true;
        },
        stop);
}

bool SFTPProvider::isAbandonedUpload(const SFTPName& entry, std::int64_t now) {
    // Strips the two leading characters, which the caller has checked, and an optional ".probe",
    // so that only names with a valid UUID between them qualify. Other files starting with ".~"
    // are never deleted.
    std::string rest = entry.filename.substr(std::min<std::size_t>(2, entry.filename.size()));
    if (rest.ends_with(".probe")) rest.resize(rest.size() - 6);
    if (!Uuid::parse(rest) || !entry.attributes.modified) return false;
    // A younger file may belong to an upload still running. A modification time ahead of the local
    // clock gives a negative age and keeps the file.
    return now - static_cast<std::int64_t>(*entry.attributes.modified) > abandonedUploadAge;
}

std::pair<std::vector<RemoteObject>, std::vector<std::string>>
SFTPProvider::listFolder(const std::string& folder, std::size_t prefixLength, const SFTPSession& session) const {
    // The first list holds the objects, the second the paths of the subfolders to visit next. A
    // folder that is missing, perhaps removed since its parent was read, gives two empty lists.
    std::pair<std::vector<RemoteObject>, std::vector<std::string>> found;
    std::vector<SFTPName> entries;
    try {
        entries = session.list(folder);
    } catch (const SFTPStatus& status) {
        if (status.code() == SFTPStatus::noSuchFile) return found;
        throw;
    }
    const auto maxKeyLength = naming().maxKeyLength;
    const std::int64_t now = std::time(nullptr);
    for (const auto& entry : entries) {
        const std::string& name = entry.filename;
        if (name == "." || name == "..") continue;
        // A name holding "/" would list another file's key, one with NUL is cut by the server.
        if (isForeignName(name)) continue;
        const std::string path = folder == "." ? name : folder == "/" ? "/" + name : folder + "/" + name;
        if (name.starts_with(".~")) {
            if (isAbandonedUpload(entry, now)) {
                try {
                    session.remove(path);
                } catch (const std::exception& e) {
                    logger.debug("An abandoned upload could not be removed: {}", e.what());
                }
            }
            continue;
        }
        bool file = false, isDirectory = false;
        // Without permissions the type comes from the first character of the long listing line,
        // "-" or "d" as ls prints it. Entries that are neither, such as links, are left out.
        if (entry.attributes.permissions) {
            const auto type = *entry.attributes.permissions & typeMask;
            file = type == regularFile;
            isDirectory = type == directory;
        } else {
            file = entry.longname.starts_with("-");
            isDirectory = entry.longname.starts_with("d");
        }
        const std::string key = path.substr(std::min(prefixLength, path.size()));
        // The 2 added below stands for a slash and one more byte: with a limit of 1024, a folder
        // key of 1022 bytes is still visited and one of 1023 is not.
        if (isDirectory) {
            // No object can lie below a folder whose key is already too long; a server whose
            // listings follow links would otherwise be walked for ever.
            if (maxKeyLength && static_cast<std::int64_t>(key.size()) + 2 > *maxKeyLength) continue;
            found.second.push_back(path);
        } else if (file) {
            found.first.push_back(RemoteObject{key, entry.attributes.size ? clamped(*entry.attributes.size) : 0,
                                               std::nullopt});
        }
    }
    return found;
}

std::vector<RemoteObject> SFTPProvider::list(const std::string& prefix, std::stop_token stop) {
    checkStop(stop);
    std::string folder = prefix;
    if (folder.ends_with("/")) folder.pop_back();
    const std::string start = objectPath(folder, true);
    // Measures what remotePath puts before a key. If "x" becomes "data/x", the length is 5 and the
    // path "data/a/b" gives the key "a/b".
    const std::size_t prefixLength = shared_->settings.remotePath("x").size() - 1;
    std::vector<RemoteObject> results;
    std::vector<std::string> level{start};
    // Walks the tree level by level: the workers share out the folders of one level and collect
    // the next one. results, next, taken and failure are touched under the lock while workers run.
    while (!level.empty()) {
        checkStop(stop);
        std::vector<std::string> next;
        std::mutex lock;
        std::exception_ptr failure;
        std::size_t taken = 0;
        std::stop_source cancelAll;
        // A caller's stop and a worker's failure both end in cancelAll, which the workers check
        // before taking another folder. A listing already under way is finished first.
        std::stop_callback forward(stop, [&] { cancelAll.request_stop(); });
        auto work = [&] {
            for (;;) {
                std::string folderPath;
                {
                    std::lock_guard guard(lock);
                    if (failure || taken == level.size() || cancelAll.stop_requested()) return;
                    folderPath = level[taken++];
                }
                try {
                    auto [objects, folders] = withConnection(
                        [&](const SFTPSession& session) { return listFolder(folderPath, prefixLength, session); },
                        cancelAll.get_token());
                    std::lock_guard guard(lock);
                    results.insert(results.end(), objects.begin(), objects.end());
                    next.insert(next.end(), folders.begin(), folders.end());
                } catch (...) {
                    std::lock_guard guard(lock);
                    // The first failure is kept, since later ones may only follow from it.
                    if (!failure) failure = std::current_exception();
                    cancelAll.request_stop();
                    return;
                }
            }
        };
        {
            // Leaving this block joins the threads, so what follows can read the shared variables
            // without the lock. A level with 2 folders starts at most 2 threads.
            std::vector<std::jthread> workers;
            for (std::size_t i = 0; i < std::min(walkConcurrency, level.size()); ++i) workers.emplace_back(work);
        }
        if (failure) std::rethrow_exception(failure);
        // Workers that saw the stop leave folders unread without recording a failure. Without this
        // check a partial listing would pass for a complete one.
        checkStop(stop);
        level = std::move(next);
    }
    return results;
}

// The sweep is a side effect of listFolder, so walking the tree is enough and the listing itself
// is dropped.
void SFTPProvider::removeAbandonedUploads(const std::string& folder, std::stop_token stop) { list(folder, stop); }

} // namespace vornhale
