/*
 * Runs one command line from its words to its exit code, and reads the kinds of value that
 * commands share: paths inside a folder, switches, secrets and byte sizes. The first run()
 * prepares the shared model, and the second hands the command word to dispatch(), where parse()
 * sorts the remaining words unless the command takes them whole. Problems travel as a thrown
 * Failure whose usage flag picks exit code 64 or 1, and an error the model only recorded is looked
 * for once the command returns. The hidden prompt and the argument wiping share file-level state,
 * so keepArgumentMemory() has to come before hideInlineSecrets().
 */
#include "Vornhale/CommandLine/CommandLineInterface.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <termios.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include "Vornhale/CommandLine/FolderChanges.hpp"
#include "Vornhale/CommandLine/FolderCommand.hpp"
#include "Vornhale/CommandLine/RuleCommand.hpp"
#include "Vornhale/CommandLine/StorageCommand.hpp"
#include "Vornhale/CommandLine/Listing.hpp"
#include "Vornhale/CommandLine/StatusReport.hpp"
#include "Vornhale/CommandLine/HelpText.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/CommandLine/TransferCommand.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/ProviderKindInfo.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Text.hpp"

namespace vornhale::CommandLineInterface {

namespace {

void pauseOrResume(AppModel& model, const std::string& command, const std::vector<std::string>& rest) {
    // parse() without any sets throws on every "--" option itself, so this test only has to refuse
    // plain words.
    if (!parse(rest).words.empty()) throw Failure("Usage: vornhale " + command, true);
    AppConfig config = model.config();
    // Both commands share this path: "pause" sets the flag and "resume" clears it, so repeating
    // either one leaves the same state.
    config.paused = command == "pause";
    model.setConfig(config);
    model.save();
    // The message follows what the model now holds, not the word typed.
    print(model.config().paused ? "Paused: no folder uploads or downloads until you resume." : "Resumed.");
}

// Calls to parse() without sets refuse every "--" option, so an unknown one ends with exit 64
// before the command itself starts. folder, rule and storage receive their words unsorted.
void dispatch(AppModel& model, const std::string& command, const std::vector<std::string>& rest) {
    if (command == "help" || command == "--help" || command == "-h") {
        print(helpText);
    } else if (command == "status") {
        status(model, parse(rest).words);
    } else if (command == "folder" || command == "folders") {
        folder(model, rest);
    } else if (command == "ls") {
        ls(model, parse(rest).words);
    } else if (command == "activity" || command == "log") {
        // The limit arrives in parsed.options as text, exactly as typed; nothing here checks that
        // it is a number.
        const Parsed parsed = parse(rest, {}, {"--limit"});
        activity(model, parsed.words, parsed.options);
    } else if (command == "mount" || command == "unmount" || command == "remount") {
        mount(model, command, parse(rest).words);
    } else if (command == "clean") {
        clean(model, parse(rest).words);
    } else if (command == "rule" || command == "rules") {
        rule(model, rest);
    } else if (command == "storage" || command == "providers") {
        storage(model, rest);
    } else if (command == "pause" || command == "resume") {
        pauseOrResume(model, command, rest);
    } else if (command == "upload" || command == "free" || command == "free-all" || command == "fetch") {
        // One parse serves all four transfer commands, so --no-wait is accepted after each of
        // them, and the command word tells transfer() which one was meant.
        const Parsed parsed = parse(rest, {"--no-wait"});
        transfer(model, command, parsed.words, parsed.flags);
    } else {
        throw Failure("There is no command " + command + ". See: vornhale help", true);
    }
}

// Whether a --help or -h stands among the words before a "--": anywhere on the line it asks
// for the help, as it does of every command here.
bool asksForHelp(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        // Words after "--" are taken literally, so "folder add -- --help" does not ask for help.
        if (argument == "--") return false;
        if (argument == "--help" || argument == "-h") return true;
    }
    return false;
}

// Commands that read what they need once and print it. They take no part in configuration
// changes: a reload while they print could change nothing they show, and the inotify instance
// behind the registration costs more than such a command does, since closing it at exit waits
// for the kernel to retire its watch (up to 20 ms).
bool readsOnce(const std::vector<std::string>& arguments) {
    static const std::set<std::string> commands = {"help", "--help", "-h", "status", "ls", "activity", "log"};
    // The emptiness test has to come first, because front() on an empty vector is undefined. No
    // words at all counts as reading once, since run() turns that into "help".
    return arguments.empty() || commands.count(arguments.front()) != 0 || asksForHelp(arguments);
}

} // namespace

int run(std::vector<std::string> arguments) {
    AppModel& model = AppModel::shared();
    try {
        model.prepare();
        if (!readsOnce(arguments)) model.observeConfigChanges();
        model.refresh();
    } catch (const std::exception& error) {
        // Such as a container that cannot be written: no command can work without it.
        printError(error.what());
        return exitFailure;
    }
    // The inner run() turns a command's exceptions into exit codes, so the line that stops the
    // observing is reached after a failed command too.
    const int code = run(model, std::move(arguments));
    // The command's own save notifies this process too; that reload ends before the process does.
    model.stopObservingConfigChanges();
    return code;
}

int run(AppModel& model, std::vector<std::string> arguments) {
    // The whole line is replaced, not just its first word: "status --help" prints the help and
    // never reaches status. It also guarantees that front() below has an element.
    if (arguments.empty() || asksForHelp(arguments)) arguments = {"help"};
    const std::string command = arguments.front();
    arguments.erase(arguments.begin());
    try {
        dispatch(model, command, arguments);
    } catch (const Failure& failure) {
        printError(failure.message);
        // A Failure is caught apart from other exceptions because it alone says whether the
        // command was typed wrongly (64) or could not be carried out (1).
        return failure.usage ? exitUsage : exitFailure;
    } catch (const std::exception& error) {
        printError(error.what());
        return exitFailure;
    }
    // A command can return normally although the model has recorded an error, and that still has
    // to count as failure.
    if (const auto error = model.lastError()) {
        // Cleared before it is printed, so that another command run on the same model does not
        // report it again.
        model.setLastError(std::nullopt);
        printError(*error);
        return exitFailure;
    }
    return exitSuccess;
}

// Sorts the words in one pass: known flags, options with their values, assignments when asked for,
// and everything else as plain words in their order. A lone "-" or a single-dash word such as "-x"
// is a plain word, which lets "-" stand for standard input.
Parsed parse(const std::vector<std::string>& arguments, const std::set<std::string>& flags,
             const std::set<std::string>& options, bool assignments) {
    Parsed parsed;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // After "--" even a word such as "--limit" or "a=b" is plain; the "--" itself is dropped,
        // but a second one is kept as a word.
        if (optionsEnded) {
            parsed.words.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument.rfind("--", 0) == 0) {
            // The whole word has to match, so "--limit=5" is not taken as --limit and ends as an
            // unknown option.
            if (options.count(argument) != 0) {
                if (i + 1 >= arguments.size()) throw Failure(argument + " needs a value.", true);
                // The next word is the value whatever it looks like, and ++i keeps the loop from
                // reading it again. When an option is repeated the last value stays.
                parsed.options[argument] = arguments[++i];
            } else if (flags.count(argument) != 0) {
                parsed.flags.insert(argument);
            } else {
                throw Failure("There is no option " + argument + " here. See: vornhale help", true);
            }
        } else {
            const auto equals = argument.find('=');
            // The first "=" splits, so "name=a=b" gives the key "name" and the value "a=b". A word
            // that begins with "=" has no key and stays a plain word.
            if (assignments && equals != std::string::npos && equals != 0) {
                parsed.assignments.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
            } else {
                parsed.words.push_back(argument);
            }
        }
    }
    return parsed;
}

void printError(const std::string& message) {
    // Output already printed but still buffered goes out first, so that it stands before the error
    // when both streams reach the same terminal.
    flushOutput();
    const std::string line = "vornhale: " + message + "\n";
    std::string_view rest = line;
    // write() may take only part of the line, so the loop goes on with the rest, and a call
    // interrupted by a signal is tried again.
    while (!rest.empty()) {
        const ssize_t wrote = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return; // nowhere left to say it
        }
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

// A word beginning with "/" or "~" must lie under the folder's configured path or its current
// location, and that part is cut off; other words are already relative. With the path "/a/b",
// "/a/b/c//./d" first becomes "c//./d" and then "c/d". A missing or empty word means the root.
std::string pathInside(AppModel& model, const std::optional<std::string>& word, const RoomConfig& folder) {
    if (!word || word->empty()) return "";
    // Built once because two places below throw it. It is no usage failure, so the exit code is 1.
    const Failure outside(*word + " is not inside " + folder.name + ".", false);
    std::string relative = *word;
    if (word->front() == '/' || word->front() == '~') {
        const std::string expanded = VornhalePaths::expand(*word);
        std::vector<std::string> candidates;
        if (!folder.path.empty()) candidates.push_back(folder.path);
        const std::string location = model.location(folder).string();
        if (!location.empty()) candidates.push_back(location);
        std::optional<std::string> found;
        for (const auto& candidate : candidates) {
            if (expanded == candidate) {
                found = "";
                break;
            }
            // A matching prefix is not enough: for the candidate "/a/b" the word "/a/bc" has "c",
            // not "/", at position 4 and is refused.
            if (expanded.size() > candidate.size() && expanded.compare(0, candidate.size(), candidate) == 0 &&
                expanded[candidate.size()] == '/') {
                found = expanded.substr(candidate.size() + 1);
                break;
            }
        }
        if (!found) throw outside;
        relative = *found;
    }
    std::string joined;
    std::size_t start = 0;
    // The bound is inclusive so that start may equal the size, where substr() gives an empty part.
    // Without a further "/" the min() turns npos into the size, and start then passes the end.
    while (start <= relative.size()) {
        const auto end = std::min(relative.find('/', start), relative.size());
        const std::string part = relative.substr(start, end - start);
        // A ".." would lead the query and the engine's command out of the folder.
        if (part == "..") throw outside;
        // Empty parts and "." are dropped, so doubled, leading and trailing slashes leave no trace
        // in the result.
        if (!part.empty() && part != ".") joined += (joined.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return joined;
}

// Upper and lower case count the same, and the key serves only to word the failure.
bool onOff(const std::string& word, const std::string& key) {
    const std::string lowered = text::lower(word);
    if (lowered == "on" || lowered == "yes" || lowered == "true" || lowered == "1") return true;
    if (lowered == "off" || lowered == "no" || lowered == "false" || lowered == "0") return false;
    throw Failure(key + " is on or off, not " + word + ".", true);
}

namespace {

// The terminal's mode while a secret is typed, put back on every way out, signals included.
struct termios savedMode;
// The signal handler reads this flag, hence volatile sig_atomic_t. It is nonzero only while
// savedMode and ttyDescriptor hold values to restore from.
volatile sig_atomic_t modeSaved = 0;
int ttyDescriptor = -1;

// Called both from the normal way out and from the signal handler. Clearing the flag makes a
// second call do nothing.
void restoreMode() {
    if (modeSaved != 0) ::tcsetattr(ttyDescriptor, TCSAFLUSH, &savedMode);
    modeSaved = 0;
}

// The default action is put back before raising again, so the process still ends by that signal
// and its parent sees so. The signal is blocked while its handler runs, so the raised one takes
// effect when the handler returns.
extern "C" void restoreAndRaise(int signal) {
    restoreMode();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A line typed at the terminal with echo off; nothing when it cannot be read.
std::optional<std::string> readHidden(const std::string& prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return std::nullopt;
    struct termios mode {};
    if (::tcgetattr(tty, &mode) != 0) {
        ::close(tty);
        return std::nullopt;
    }
    ttyDescriptor = tty;
    savedMode = mode;
    // Set only after the descriptor and the mode are stored, and before the handlers go in, so the
    // handler cannot restore from unfilled values.
    modeSaved = 1;
    struct sigaction handler {};
    handler.sa_handler = restoreAndRaise;
    sigemptyset(&handler.sa_mask);
    struct sigaction previous[3];
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    // The handlers stand before echo goes off; otherwise a Ctrl-C in between would leave the
    // user's shell without echo.
    for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &handler, &previous[i]);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::optional<std::string> line;
    if (::tcsetattr(tty, TCSAFLUSH, &mode) == 0) {
        flushOutput();
        // The prompt goes to the terminal itself, so it is seen even when standard output is
        // redirected.
        [[maybe_unused]] const auto wrote = ::write(tty, prompt.data(), prompt.size());
        std::string read;
        bool ended = false;
        // Reads byte by byte and stops after 4096 bytes without a line end; what is still unread
        // is discarded when the mode is restored with TCSAFLUSH.
        while (read.size() < 4096) {
            char c = 0;
            const ssize_t got = ::read(tty, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (c == '\n' || c == '\r') {
                ended = true;
                break;
            }
            read += c;
        }
        [[maybe_unused]] const auto newline = ::write(tty, "\n", 1);
        // End of input or a read error before the line end gives nothing, not the part typed so
        // far. An empty line that was ended does count, as an empty secret.
        if (ended || read.size() == 4096) line = read;
    }
    // The mode comes back while the handlers are still in place and the descriptor is still open;
    // both are needed for the restore to work on every path.
    restoreMode();
    for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &previous[i], nullptr);
    ::close(tty);
    ttyDescriptor = -1;
    return line;
}

// All of a descriptor up to the limit; an errno when reading fails, EFBIG past the limit.
int readAll(int fd, std::string& into) {
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        // Checked before appending, so `into` never grows past the limit: exactly secretLimit
        // bytes are accepted, one more gives EFBIG.
        if (into.size() + static_cast<std::size_t>(got) > secretLimit) return EFBIG;
        into.append(block, static_cast<std::size_t>(got));
    }
}

// Each scalar of `bytes` in turn, an invalid sequence as a negative value.
template <typename Visit> void forEachScalar(const std::string& bytes, Visit visit) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 scalar = 0;
        // U8_NEXT moves `at` past the sequence it read, so start to at are the bytes of this one
        // scalar. A visitor that returns false ends the walk early.
        U8_NEXT(data, at, length, scalar);
        if (!visit(scalar, std::string_view(bytes).substr(static_cast<std::size_t>(start),
                                                           static_cast<std::size_t>(at - start))))
            return;
    }
}

// Invalid bytes replaced by U+FFFD.
std::string validUtf8(const std::string& bytes) {
    if (text::isValidUtf8(bytes)) return bytes;
    std::string out;
    forEachScalar(bytes, [&](UChar32 scalar, std::string_view piece) {
        if (scalar < 0) out += "\xEF\xBF\xBD";
        else out.append(piece);
        return true;
    });
    return out;
}

} // namespace

// The word chooses the source: "-" is standard input or a hidden prompt, "@path" is a file, and
// anything else is the secret itself.
std::string secret(const std::string& word, const std::string& key) {
    const Failure unread("Could not read " + key + ".", false);
    if (word == "-") {
        if (::isatty(STDIN_FILENO) == 1) {
            const auto line = readHidden(key + ": ");
            if (!line) throw unread;
            return *line;
        }
        std::string bytes;
        if (readAll(STDIN_FILENO, bytes) != 0) throw unread;
        std::string text = validUtf8(bytes);
        // Piped input usually ends in a line break that is no part of the secret: "abc\n" gives
        // "abc". Breaks inside and spaces stay, and input of nothing but breaks gives an empty
        // secret.
        const auto first = text.find_first_not_of("\r\n");
        if (first == std::string::npos) return "";
        return text.substr(first, text.find_last_not_of("\r\n") - first + 1);
    }
    if (!word.empty() && word.front() == '@') {
        const std::string path = VornhalePaths::expand(word.substr(1));
        int error = 0;
        std::string bytes;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) error = errno;
        else {
            // readAll() returns the errno as a value, so the close() that follows cannot overwrite
            // it before the message is made.
            error = readAll(fd, bytes);
            ::close(fd);
        }
        if (error != 0) {
            throw Failure("Could not read " + path + " for " + key + ": " + std::strerror(error) +
                              ". Vornhale's sandbox keeps it out of most places; give it as - instead.",
                          false);
        }
        // Unlike piped input, a file's content keeps its line breaks, the last one included.
        return validUtf8(bytes);
    }
    return word;
}

namespace {

int argumentCount = 0;
char** argumentMemory = nullptr;

} // namespace

// Keeps the pointer, not a copy, because wiping has to reach the very memory the process was
// started with.
void keepArgumentMemory(int argc, char** argv) {
    argumentCount = argc;
    argumentMemory = argv;
}

void hideInlineSecrets() {
    // Every kind's secret keys: the kind may be known only after the storage is looked up.
    std::set<std::string> keys;
    for (const auto& info : ProviderKindInfo::all()) {
        for (const auto& field : info.fields) {
            if (field.isSecret) keys.insert(field.key);
        }
    }
    // Starts at 1 to pass over the program's name. If keepArgumentMemory() was never called the
    // count is 0 and nothing happens.
    for (int i = 1; i < argumentCount && argumentMemory != nullptr; ++i) {
        char* argument = argumentMemory[i];
        char* equals = std::strchr(argument, '=');
        if (equals == nullptr || keys.count(std::string(argument, equals)) == 0) continue;
        char* value = equals + 1;
        // These values only name where the secret comes from, so they may stay visible.
        if (std::strcmp(value, "-") == 0 || value[0] == '@') continue;
        // Overwrites in place at the same length, so "key=abc" becomes "key=***" and the
        // terminating null stays. Words copied into strings earlier, as keptArguments() does, keep
        // their real values.
        std::memset(value, '*', std::strlen(value));
    }
}

// Reads a number and an optional unit, in steps of 1000, not 1024: "1.5 GB" becomes "1.5gb",
// splits into "1.5" and "gb", and gives 1500000000.
std::int64_t size(const std::string& word, const std::string& key) {
    const Failure notSize(key + " is a size such as 50GB, not " + word + ".", true);
    std::string lowered;
    for (const char c : text::lower(word)) {
        if (c != ' ') lowered += c;
    }
    // The leading run of digits (of any script, read as their values) and points.
    std::string number;
    std::size_t at = 0;
    forEachScalar(lowered, [&](UChar32 scalar, std::string_view piece) {
        const int digit = scalar < 0 ? -1 : u_charDigitValue(scalar);
        // The first scalar that is neither a digit nor a point ends the number. A minus sign
        // therefore ends it at once, and "-5" is refused because no number was found.
        if (scalar != '.' && digit < 0) return false;
        number += scalar == '.' ? '.' : static_cast<char>('0' + digit);
        // Counts bytes, not digits, since a digit of another script takes several bytes and the
        // unit is cut off at this offset.
        at += piece.size();
        return true;
    });
    const std::string unit = lowered.substr(at);
    static const std::map<std::string, double> factors = {
        {"", 1}, {"b", 1}, {"k", 1e3}, {"kb", 1e3}, {"m", 1e6}, {"mb", 1e6},
        {"g", 1e9}, {"gb", 1e9}, {"t", 1e12}, {"tb", 1e12},
    };
    const auto factor = factors.find(unit);
    // Refuses a missing number, a lone point, a second point as in "1.2.3", and any unit not in
    // the table, including text after a valid one.
    if (number.empty() || number == "." || number.find('.') != number.rfind('.') || factor == factors.end())
        throw notSize;
    const double bytes = std::round(std::stod(number) * factor->second);
    // A count past what a signed 64-bit number holds is no size either.
    if (!std::isfinite(bytes) || bytes < 0 || bytes >= 9223372036854775808.0) throw notSize;
    return static_cast<std::int64_t>(bytes);
}

} // namespace vornhale::CommandLineInterface
