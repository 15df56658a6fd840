/*
 * Gives tests a scratch folder, shell commands with captured output, and small file and
 * environment helpers. Functions that put a path or statement into shell text pass it through
 * shellQuote first, and run hands its command line to popen. Trouble with files or with starting a
 * command throws std::runtime_error, while a command that fails shows only in its exit code.
 */
#include "support/TestSupport.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace vornhale::testing {

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp needs the six X's at the end and overwrites them in
    // place, so templ holds the real name afterwards.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // With an error_code these calls report instead of throwing; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    // Files made read-only or immutable by a test are that test's to undo.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // A mount still below it (or an immutable file) stops the removal: said here, as the
    // folder is left behind.
    if (fs::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) || ec)
        std::fprintf(stderr, "TempDir: %s is left behind: %s\n", path_.c_str(), ec.message().c_str());
}

CommandResult run(const std::string& commandLine) {
    CommandResult result;
    std::string full = commandLine + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::array<char, 4096> buffer{};
    // Read to end of file before pclose, or a command with much output could block on a full pipe.
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    // The status is the shell's: exit 3 gives 3, an unknown command 127, a shell ended by a signal
    // -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult sqliteReadOnly(const fs::path& database, const std::string& statement) {
    auto result = run("sqlite3 -readonly " + shellQuote(database.string()) + " " + shellQuote(statement));
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result;
}

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote can't be escaped inside single quotes, so it closes them, adds \' and
        // reopens: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// An empty `keep` matches no mount point, so every FUSE mount listed is tried.
std::string detachCopiedFuseMounts(const fs::path& keep) {
    // The mount point is the fifth field of mountinfo, with spaces and the like written as
    // octal escapes; the type follows the field " - ". No path is looked up through a volume.
    return "awk '{ for (i = 7; $i != \"-\"; i++); if ($(i + 1) ~ /^fuse/) print $5 }' /proc/self/mountinfo | "
           "while read -r place; do place=\"$(printf '%b' \"$place\")\"; [ \"$place\" = " +
           shellQuote(keep.string()) + " ] || umount -l -c \"$place\" 2>/dev/null; done; ";
}

void writeText(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Also catches a failed open, which leaves the stream in a failed state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void StepClock::operator()(const std::string& step) const {
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - began_;
    std::fprintf(stderr, "%7.1f s  %s\n", taken.count(), step.c_str());
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool mayskipMissingPeer() {
    const char* ci = std::getenv("CI");
    // Only the exact value counts: CI=1 still allows the skip.
    return !(ci && std::strcmp(ci, "true") == 0);
}

fs::path sourceRoot() {
    const char* source = std::getenv("VORNHALE_SOURCE_DIR");
    return source && source[0] != '\0' ? fs::path(source) : fs::path(VORNHALE_TEST_SOURCE_DIR);
}

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace vornhale::testing
