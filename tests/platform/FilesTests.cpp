/*
 * Checks that opening a path beneath a folder's descriptor follows no symbolic link and never
 * leaves that folder. One table of paths, flags and expected errors is run through
 * files::openBeneath and files::openBeneathStepwise, and once more in a child process where
 * openat2 is made to fail. After each run the files outside are looked at too, since a refused
 * call could still have created or emptied one.
 */
#include "platform/Files.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using Opener = std::function<files::Fd(int, std::string_view, int, mode_t)>;

struct BeneathCase {
    std::string path;
    int flags;
    int error;            // 0: opens
    std::string content;  // what an opened file holds
};

// A folder holding a folder, files, and links to a folder and a file outside it.
class OpenBeneathTests : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeText(dir / "root/d/f", "inside");
        testing::writeText(dir / "root/f", "top");
        testing::writeText(dir / "outside/f", "outside");
        fs::create_directory_symlink(dir / "outside", dir / "root/ld");
        // A relative link, read from root/d: two steps up and into outside, so it leaves the root
        // without an absolute path.
        fs::create_directory_symlink("../../outside", dir / "root/d/up");
        fs::create_symlink(dir / "outside/f", dir / "root/lf");
        // Its target does not exist: creating a file through this link would make outside/none,
        // which expectOutsideUntouched looks for.
        fs::create_symlink(dir / "outside/none", dir / "root/dangling");
        root = files::openFile(dir / "root", O_RDONLY | O_DIRECTORY);
    }

    // The empty path means the root itself. A ".." is refused with EXDEV even in "d/../f", which
    // would end inside the root, and so is an absolute path. The `made` flags would empty
    // outside/f if "lf" were followed.
    static std::vector<BeneathCase> cases() {
        const int made = O_WRONLY | O_CREAT | O_TRUNC;
        return {
            {"d/f", O_RDONLY, 0, "inside"},
            {"./d//f", O_RDONLY, 0, "inside"},
            {"f", O_RDONLY, 0, "top"},
            {"", O_RDONLY | O_DIRECTORY, 0, ""},
            {"d", O_PATH | O_DIRECTORY, 0, ""},
            {"ld", O_RDONLY | O_DIRECTORY, ELOOP, ""},
            {"ld", O_PATH, ELOOP, ""},
            {"ld/f", O_RDONLY, ELOOP, ""},
            {"d/up/f", O_RDONLY, ELOOP, ""},
            {"lf", O_RDONLY, ELOOP, ""},
            {"lf", O_PATH, ELOOP, ""},
            {"lf", made, ELOOP, ""},
            {"ld/new", made, ELOOP, ""},
            {"dangling", made, ELOOP, ""},
            {"f/x", O_RDONLY, ENOTDIR, ""},
            {"f", O_RDONLY | O_DIRECTORY, ENOTDIR, ""},
            {"none/x", O_RDONLY, ENOENT, ""},
            {"../outside/f", O_RDONLY, EXDEV, ""},
            {"d/../f", O_RDONLY, EXDEV, ""},
            {(fs::path("/") / "etc/hostname").string(), O_RDONLY, EXDEV, ""},
        };
    }

    // Runs every case through `open`; gives a description of each that went otherwise.
    std::vector<std::string> mismatches(const Opener& open) const {
        std::vector<std::string> found;
        for (const auto& c : cases()) {
            // errno is read only when no descriptor came back; clearing it keeps an earlier case's
            // error from being taken for this one's.
            errno = 0;
            files::Fd fd = open(root.get(), c.path, c.flags, 0600);
            const int error = fd ? 0 : errno;
            std::string content;
            // Folders and O_PATH descriptors cannot be read, and their cases expect no content. A
            // file that opened against expectation is already caught by its error of 0.
            if (fd && !c.content.empty()) {
                char buffer[64];
                const auto n = ::pread(fd.get(), buffer, sizeof buffer, 0);
                content.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
            if (error != c.error || content != c.content)
                found.push_back("\"" + c.path + "\": " + (error ? std::strerror(error) : "opened") + " " + content);
        }
        // Returned rather than asserted here, because the forked child uses this as well and a
        // test failure noted in its memory would never reach the parent.
        return found;
    }

    void expectOutsideUntouched() const {
        EXPECT_EQ(testing::readText(dir / "outside/f"), "outside");
        EXPECT_FALSE(fs::exists(dir / "outside/new"));
        EXPECT_FALSE(fs::exists(dir / "outside/none"));
    }

    TempDir dir;
    files::Fd root;
};

TEST_F(OpenBeneathTests, NoLinkIsPassedAndNothingOutsideIsReached) {
    for (const auto& [name, open] : std::vector<std::pair<std::string, Opener>>{
             {"openat2", files::openBeneath}, {"stepwise", files::openBeneathStepwise}}) {
        EXPECT_EQ(mismatches(open), std::vector<std::string>{}) << name;
        expectOutsideUntouched();
    }
}

// Where the kernel has no openat2, the walk by names gives the same answers. A child process
// under a seccomp filter plays that kernel: openat2 answers ENOSYS there.
TEST_F(OpenBeneathTests, AKernelWithoutOpenat2GetsTheSameAnswers) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Loads the system call's number and compares it with openat2's: a match goes on to the
        // ENOSYS answer, anything else jumps over that one statement to "allow".
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without no_new_privs an unprivileged process may not install a filter. A filter cannot
        // be taken off again, which is why this happens in a child, and the child leaves by _exit
        // so that it runs none of the parent's cleanup.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(2);
        // The filter answers before the kernel looks at the arguments, so the null pointer and
        // size 0 do not matter. A kernel reached in spite of it would give another error, and the
        // child ends with 3.
        if (::syscall(SYS_openat2, root.get(), "f", nullptr, 0) >= 0 || errno != ENOSYS) ::_exit(3);
        ::_exit(mismatches(files::openBeneath).empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answers differ, 2: no filter, 3: openat2 still there";
    expectOutsideUntouched();
}

} // namespace
} // namespace vornhale
