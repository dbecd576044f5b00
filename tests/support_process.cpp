// The part of the process runner that is the same on every platform; the
// start itself is in support_process_posix.cpp or support_process_windows.cpp.

#include "support_internal.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pixtab_test {

std::string describe(const RunResult &result)
{
    std::ostringstream text;
    if (result.exited)
        text << "exit status " << result.status;
    else
        text << "killed by signal " << result.status;
    text << "\n--- stdout (" << result.out.size() << " bytes):\n" << result.out
         << "\n--- stderr (" << result.err.size() << " bytes):\n" << result.err;
    return text.str();
}

RunResult runProgram(const std::vector<std::string> &argv, const std::string &cwd,
                     const RunLimits &limits)
{
    if (argv.empty())
        throw std::invalid_argument("runProgram needs a program");
    if (const char *obstacle = limitsObstacle(limits))
        throw std::invalid_argument(obstacle);
    if (limits.unprivileged && permissionsObstacle() != nullptr)
        throw std::invalid_argument(permissionsObstacle());
    return startProgram(argv, cwd, limits);
}

}  // namespace pixtab_test
