// What the source files of the tests' helper library share among
// themselves; the tests use support.h alone.

#ifndef PIXTAB_TESTS_SUPPORT_INTERNAL_H
#define PIXTAB_TESTS_SUPPORT_INTERNAL_H

#include "support.h"

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace pixtab_test {

// Paths are UTF-8: u8path makes the wide names of Windows from them, and on
// Linux takes them as they are.
std::filesystem::path fsPath(const std::string &path);

// Starts argv[0] as runProgram describes, once runProgram has checked argv
// and limits: one for each platform.
RunResult startProgram(const std::vector<std::string> &argv, const std::string &cwd,
                       const RunLimits &limits);

#ifndef _WIN32
// The user that tests running as root start an unprivileged run as.
struct Unprivileged {
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

const Unprivileged &unprivilegedUser();

// The words of PIXTAB_TEST_WRAPPER, read once; empty when there is none.
const std::vector<std::string> &wrapper();
bool runsUnderWrapper();
#endif

}  // namespace pixtab_test

#endif
