// MemoryCgroup: a memory cgroup below the tests' own, for runs that the
// kernel keeps to a memory limit (Linux, as root).

#include "support_internal.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace pixtab_test {

// Finds the tests' own memory cgroup in /proc/self/cgroup, makes a child named pixtab-test- plus
// eight random hex digits below it, and writes limit into its limit file. Any failing step sets
// obstacle_ and stops there. path_ is kept only once the directory exists, so the destructor
// removes only what was made.
MemoryCgroup::MemoryCgroup(uint64_t limit)
{
    if (geteuid() != 0) {
        obstacle_ = "memory cgroups are made by root";
        return;
    }
    // The wrapper's checker would be started inside the cgroup along with pixtab, so its memory
    // would count against the limit too.
    if (runsUnderWrapper()) {
        obstacle_ = "the checker of PIXTAB_TEST_WRAPPER would run in the cgroup, not pixtab alone";
        return;
    }
    // Lines of /proc/self/cgroup: hierarchy-id:controllers:path.
    std::string v1, v2;
    std::istringstream lines(readFile("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        // Commas are put around the controller list so that only a whole name matches:
        // "4:cpu,memory:/a" gives ",cpu,memory," and v1 = "/a", while "memory_x" would give
        // ",memory_x," and not match.
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        // A v1 line naming memory is taken first; a line starting "0::" has an empty controller
        // field and is the v2 unified hierarchy.
        if (controllers.find(",memory,") != std::string::npos)
            v1 = path;
        else if (line.compare(0, 3, "0::") == 0)
            v2 = path;
    }
    std::string parent;
    // When both are found, v1 wins if its directory is a directory. For v2, a space is put before
    // cgroup.controllers so that " memory" also matches the first name in that space-separated
    // list.
    if (!v1.empty() && isDirectory("/sys/fs/cgroup/memory")) {
        parent = "/sys/fs/cgroup/memory" + v1;
        limitFile_ = "memory.limit_in_bytes";
    } else if (!v2.empty() && pathExists("/sys/fs/cgroup/cgroup.controllers") &&
               (" " + readFile("/sys/fs/cgroup/cgroup.controllers")).find(" memory") !=
                   std::string::npos) {
        parent = "/sys/fs/cgroup" + v2;
        limitFile_ = "memory.max";
        // A v2 cgroup's children get the memory controller from it; a
        // cgroup that holds processes itself cannot give it.
        std::ofstream enable(parent + "/cgroup.subtree_control");
        enable << "+memory";
        // Closing flushes the write, so a refusal shows in the stream state checked next.
        enable.close();
        if (!enable) {
            obstacle_ = "the memory controller cannot be enabled below this process's cgroup v2";
            return;
        }
    } else {
        obstacle_ = "no memory cgroup hierarchy at /sys/fs/cgroup/memory or /sys/fs/cgroup";
        return;
    }
    std::random_device random;
    char name[40];
    // A clash with an existing name makes mkdir fail and ends as an obstacle; there is no second
    // try.
    std::snprintf(name, sizeof name, "/pixtab-test-%08x", static_cast<unsigned>(random()));
    path_ = (parent == "/" ? "" : parent) + name;
    if (mkdir(path_.c_str(), 0755) != 0) {
        obstacle_ = "no cgroup can be made below this process's memory cgroup";
        path_.clear();
        return;
    }
    std::ofstream out(path_ + "/" + limitFile_);
    // The limit is written as a decimal byte count, e.g. 67108864 for 64 MiB, which both
    // memory.limit_in_bytes and memory.max accept.
    out << limit;
    out.close();
    if (!out)
        obstacle_ = "the new cgroup's memory limit cannot be set";
}

// No limit is written here, so the child is bounded only by its parent's limit. When the parent
// has an obstacle, no directory is made and path_ stays empty.
MemoryCgroup::MemoryCgroup(const MemoryCgroup &parent, const std::string &name)
    : limitFile_(parent.limitFile_), obstacle_(parent.obstacle_)
{
    if (obstacle_ != nullptr)
        return;
    path_ = parent.path_ + "/" + name;
    if (mkdir(path_.c_str(), 0755) != 0) {
        obstacle_ = "no cgroup can be made below the test's memory cgroup";
        path_.clear();
    }
}

MemoryCgroup::~MemoryCgroup()
{
    // Empty when construction stopped before mkdir. The loop below makes at most 100 tries, 10 ms
    // apart (about one second), and retries only while rmdir reports EBUSY; any other error ends
    // it silently.
    if (path_.empty())
        return;
    // The programs run in it have ended; the kernel may take a moment
    // to let the cgroup go.
    for (int attempt = 0; attempt < 100 && rmdir(path_.c_str()) != 0 && errno == EBUSY;
         attempt++)
        usleep(10000);
}

// In the shell, $0 is the cgroup.procs path and "$@" is argv. Writing $$ there moves the shell
// into the cgroup, and exec keeps that same process, so the program starts inside.
std::vector<std::string> MemoryCgroup::inside(const std::vector<std::string> &argv) const
{
    std::vector<std::string> words = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"",
                                      path_ + "/cgroup.procs"};
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

// unshare --mount gives the shell a private mount namespace, so the bind mount of cover ($0) over
// the limit file ($1) is seen only there. $2 is cgroup.procs; shift 2 drops $1 and $2, leaving
// "$@" as argv.
std::vector<std::string> MemoryCgroup::insideWithLimitCovered(
    const std::string &cover, const std::vector<std::string> &argv) const
{
    std::vector<std::string> words = {
        "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
        "mount --bind \"$0\" \"$1\" && echo $$ > \"$2\" && shift 2 && exec \"$@\"",
        cover, path_ + "/" + limitFile_, path_ + "/cgroup.procs"};
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

}  // namespace pixtab_test
