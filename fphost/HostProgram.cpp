/*
 * Parses the command line and runs the one action it names: serving a domain, removing one,
 * switching one on or off, or starting hosts for the enabled ones. Serving forks unless it stays
 * in the foreground; the child takes the host lock, sets up signals, listens and presents the
 * view, and tells the parent over a pipe how that went. Removal takes the same lock, so it and a
 * serving host exclude each other. Exceptions that reach runHost become a message and status 1.
 */
#include "fphost/HostProgram.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fp/Autostart.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/HostControl.hpp"
#include "fp/System.hpp"
#include "fphost/DomainHost.hpp"
#include "fphost/Preservation.hpp"
#include "fphost/StaleView.hpp"
#include "platform/Daemon.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"

namespace vornhale::fp {

namespace {

constexpr int usageError = 64;
constexpr int unavailable = 69;
constexpr int tryAgain = 75;

const Logger& programLog() {
    static const Logger logger("app.kelvo.vornhale.fileprovider", "host");
    return logger;
}

// Hands the status back so that a caller can print the reason and return in one statement.
int fail(const std::string& reason, int status = 1) {
    std::fprintf(stderr, "vornhale-fileprovider: %s\n", reason.c_str());
    return status;
}

// The host lock, taken without waiting; an invalid descriptor when another process holds it.
files::Fd takeHostLock(const std::string& identifier) {
    // flock ties the lock to the open file, so it lasts as long as the returned descriptor and the
    // kernel drops it when the holder dies. Callers keep the result in scope for as long as they
    // need the domain.
    auto fd = files::openFile(DomainRegistry::hostLock(identifier), O_RDWR | O_CREAT, 0600);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return files::Fd();
        throwErrno("flock " + DomainRegistry::hostLock(identifier).string());
    }
    return fd;
}

// The serving process tells its waiting parent how the start went: one zero byte, or the
// exit status as one byte and the reason.
void report(int fd, int status, const std::string& reason = {}) {
    // Without a pipe (foreground, -1) a failure goes straight to standard error and a success says
    // nothing.
    if (fd < 0) {
        if (status != 0) fail(reason);
        return;
    }
    // A domain that is already served, for example, is sent as the byte 75 followed by the reason.
    // Closing the descriptor afterwards lets the parent's read loop end.
    std::string message(1, static_cast<char>(status));
    message += reason;
    files::writeAll(fd, message.data(), message.size());
    ::close(fd);
}

// Reads until the write end of the pipe is closed, so a child that dies silently yields an empty
// message and not an endless wait.
int awaitReport(int fd) {
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (message.empty()) return fail("the host ended before it answered");
    // Read as unsigned, so that a status above 127 does not turn negative.
    const int status = static_cast<unsigned char>(message[0]);
    if (status != 0 && message.size() > 1) std::fprintf(stderr, "vornhale-fileprovider: %s\n", message.c_str() + 1);
    return status;
}

// The host's life once it may start: lock, control socket, report, serve.
int serveDomain(const DomainRecord& record, const HostOptions& options, ExtensionFactory& factory, int readyFd) {
    // Declared before the host and therefore destroyed after it: the domain stays locked until the
    // host is torn down.
    files::Fd lock;
    try {
        lock = takeHostLock(record.identifier);
    } catch (const std::exception& e) {
        report(readyFd, 1, e.what());
        return 1;
    }
    if (!lock) {
        report(readyFd, tryAgain, "the domain " + record.identifier + " is served by another host");
        return tryAgain;
    }
    // Signals are taken by the main thread alone; every thread made below inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a peer that has gone then fails with EPIPE instead of ending the host.
    std::signal(SIGPIPE, SIG_IGN);
    DomainHost host(record, factory, std::chrono::seconds(options.idleSeconds));
    try {
        host.listen();
        host.present();
    } catch (const std::exception& e) {
        report(readyFd, 1, e.what());
        return 1;
    }
    programLog().notice("serving {} ({})", record.identifier, record.displayName);
    // Sent once listen and present have both succeeded, because the waiting parent returns on it
    // and its caller may then use the domain.
    report(readyFd, 0);
    if (readyFd >= 0) daemon::detachFromTerminal();
    return host.run(signals);
}

int serve(const HostOptions& options, ExtensionFactory& factory) {
    const auto record = DomainRegistry::read(options.identifier);
    if (!record) return fail("no domain " + options.identifier + " is registered");
    if (!record->userEnabled)
        return fail("the domain " + options.identifier + " is switched off (vornhale-fileprovider --enable " +
                    options.identifier + " switches it on)");
    if (!daemon::fuseUsable()) return fail("FUSE cannot be used here: /dev/fuse or fusermount3 is not available", unavailable);
    if (options.foreground) return serveDomain(*record, options, factory, -1);
    int ready[2];
    // O_CLOEXEC keeps a program executed by the child from holding the write end open, which would
    // leave the parent waiting.
    if (::pipe2(ready, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    // Forks before the host and its threads are made, since fork copies just the calling thread.
    const pid_t child = ::fork();
    if (child < 0) return fail(std::string("fork: ") + std::strerror(errno));
    if (child > 0) {
        ::close(ready[1]);
        // The parent's own write end is closed by now; were it open, this read would never see the
        // end of the pipe.
        const int status = awaitReport(ready[0]);
        // A failed child is reaped before returning, so its lock is gone when the caller sees the
        // status. A successful one keeps running and is not waited for.
        if (status != 0) {
            int ignored = 0;
            while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
            }
        }
        return status;
    }
    ::close(ready[0]);
    ::setsid();
    // The old working directory would keep its file system busy for the host's whole life; a
    // failed change is ignored.
    if (::chdir("/") != 0) {
    }
    const int status = serveDomain(*record, options, factory, ready[1]);
    // _exit skips the exit handlers and static destructors copied from the parent, but also the
    // flushing of stdio, so that is done here.
    std::fflush(nullptr);
    ::_exit(status);
}

// Removes a domain no host serves; the lock keeps a host from starting meanwhile.
int removeUnserved(const HostOptions& options) {
    std::error_code error;
    if (!fs::exists(DomainRegistry::folderOf(options.identifier), error))
        return fail("no domain " + options.identifier + " is registered");
    const auto lock = takeHostLock(options.identifier);
    if (!lock) return fail("the domain " + options.identifier + " is served by a host", tryAgain);
    if (const auto record = DomainRegistry::read(options.identifier)) {
        const auto visible = DomainRegistry::visibleFolderPath(*record);
        // A view left by a dead host has to go first, since a folder that is still a mount point
        // cannot be removed.
        clearStaleView(visible);
        // A domain without a database has nothing to preserve, so no store is opened for it.
        if (options.removal == DomainRemovalMode::preserveDownloadedUserData &&
            fs::exists(DomainRegistry::folderOf(options.identifier) / "system.sqlite", error)) {
            ViewStore store(DomainRegistry::folderOf(options.identifier));
            // The first line of the output names where the downloaded items are kept.
            std::printf("%s\n",
                        preserveDownloaded(store, System::fileProviderRoot() / "Preserved", record->visibleFolder).c_str());
        }
        fs::remove(visible, error); // only when empty
    }
    // Comes last: when detaching or preserving throws, the domain stays registered and its removal
    // can be asked for again.
    DomainRegistry::remove(options.identifier);
    return 0;
}

int setEnabled(const HostOptions& options, bool enabled) {
    {
        // One lock spans the read and the write, so another change made under it cannot be lost in
        // between. The block releases it before a host is started or awaited.
        const auto registry = DomainRegistry::lock();
        auto record = DomainRegistry::read(options.identifier);
        if (!record) return fail("no domain " + options.identifier + " is registered");
        record->userEnabled = enabled;
        DomainRegistry::write(*record);
    }
    if (enabled) {
        HostControl::start(options.identifier);
        return 0;
    }
    const auto lock = HostControl::openLock(options.identifier);
    // When the call reaches no host there is nothing to wait for and the switch counts as done;
    // otherwise the host must end within the limit.
    if (HostControl::tryCall(options.identifier, {{"call", "enable"}, {"enabled", false}}) &&
        !HostControl::awaitEnd(lock, HostControl::startLimit))
        return fail("the host of " + options.identifier + " did not end");
    return 0;
}

int presentAll() {
    int status = 0;
    for (const auto& record : DomainRegistry::list()) {
        if (!record.userEnabled) continue;
        // A domain that cannot start does not keep the others from starting; it just turns the
        // final status to 1.
        try {
            HostControl::start(record.identifier);
        } catch (const std::exception& e) {
            fail(e.what());
            status = 1;
        }
    }
    return status;
}

} // namespace

std::optional<HostOptions> HostOptions::parse(const std::vector<std::string>& arguments) {
    HostOptions options;
    std::optional<Action> action;
    const auto setAction = [&](Action a) {
        // Repeating an action is accepted and mixing two is not, except that --domain after
        // --remove supplies the identifier: "--remove all --domain x" stays a removal.
        if (action && *action != a && !(*action == Action::remove && a == Action::serve)) return false;
        if (!action || *action != Action::remove) action = a;
        return true;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& word = arguments[i];
        // An option in last place has no value and falls through to the final branch, so
        // "--domain" alone is a wrong use.
        const bool hasValue = i + 1 < arguments.size();
        if (word == "--domain" && hasValue) {
            if (!setAction(Action::serve)) return std::nullopt;
            options.identifier = arguments[++i];
        } else if (word == "--remove" && hasValue) {
            const auto& mode = arguments[++i];
            if (mode != "all" && mode != "preserve") return std::nullopt;
            options.removal = mode == "all" ? DomainRemovalMode::removeAll : DomainRemovalMode::preserveDownloadedUserData;
            // Does not go through setAction, which would refuse remove after serve: "--domain x
            // --remove all" becomes a removal, while a second --remove is refused.
            if (action && *action != Action::serve) return std::nullopt;
            action = Action::remove;
        } else if ((word == "--disable" || word == "--enable") && hasValue) {
            if (!setAction(word == "--disable" ? Action::disable : Action::enable)) return std::nullopt;
            options.identifier = arguments[++i];
        } else if (word == "--idle-seconds" && hasValue) {
            const auto& value = arguments[++i];
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            // The whole word must be a number in range: "60s" stops at the s and is refused, and
            // an overflowing number comes back as the largest or smallest long, which is out of
            // range.
            if (value.empty() || *end != '\0' || seconds < 1 || seconds > 86400) return std::nullopt;
            options.idleSeconds = static_cast<int>(seconds);
        } else if (word == "--foreground") {
            options.foreground = true;
        } else if (word == "--present-all") {
            if (!setAction(Action::presentAll)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!action) return std::nullopt;
    options.action = *action;
    // Catches a --remove that came without a --domain.
    if (options.action != Action::presentAll && options.identifier.empty()) return std::nullopt;
    if (options.action == Action::presentAll && !options.identifier.empty()) return std::nullopt;
    return options;
}

int runHost(const std::vector<std::string>& arguments, ExtensionFactory& factory) {
    const auto options = HostOptions::parse(arguments);
    if (!options) {
        std::fprintf(stderr, "usage: vornhale-fileprovider --domain <id> [--idle-seconds <n>] [--foreground]\n"
                             "       vornhale-fileprovider --remove all|preserve --domain <id>\n"
                             "       vornhale-fileprovider --disable <id> | --enable <id> | --present-all\n");
        return usageError;
    }
    // The hosts this program starts are this program.
    std::error_code error;
    if (const auto self = fs::read_symlink("/proc/self/exe", error); !error)
        System::setHostProgram(self, System::hostArguments());
    try {
        // Checked before an action uses the identifier; presentAll takes its identifiers from the
        // registry.
        if (options->action != HostOptions::Action::presentAll) DomainRegistry::checkIdentifier(options->identifier);
        switch (options->action) {
        case HostOptions::Action::serve:
            return serve(*options, factory);
        case HostOptions::Action::remove:
            return removeUnserved(*options);
        case HostOptions::Action::disable:
            return setEnabled(*options, false);
        case HostOptions::Action::enable:
            return setEnabled(*options, true);
        case HostOptions::Action::presentAll:
            return presentAll();
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 1;
}

} // namespace vornhale::fp
