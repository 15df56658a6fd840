/*
 * Runs git through the shell, with environment settings that shut out the machine's own git
 * configuration.
 */
#include "support/GitRepo.hpp"

namespace vornhale::testing {

CommandResult git(const fs::path& repo, const std::string& args) {
    // When cd fails, the && chain stops there, so git never runs in another folder.
    return run("(cd " + shellQuote(repo.string()) +
               " && env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null"
               " GIT_AUTHOR_NAME=Test GIT_AUTHOR_EMAIL=test@example.invalid"
               " GIT_COMMITTER_NAME=Test GIT_COMMITTER_EMAIL=test@example.invalid"
               " git -c init.defaultBranch=main " +
               args + " 2>/dev/null)");
}

bool haveGit() { return run("git --version").exitCode == 0; }

} // namespace vornhale::testing
