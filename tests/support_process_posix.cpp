// The process runner on Linux and other POSIX systems: fork, resource
// limits and a change of user in the child, exec, and both output pipes
// read at once through poll.

#include "support_internal.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace pixtab_test {

// A program built with AddressSanitizer and allocator_may_return_null=1
// notes each allocation it refuses ("==PID==WARNING: AddressSanitizer
// failed to allocate 0x... bytes") on stderr before returning null.  The
// program's own handling of the refusal is what the tests check, so these
// notes are dropped; every other sanitizer line, reports included, stays.
static std::string withoutAllocationNotices(const std::string &err)
{
    // Each notice line begins "==PID==", so the notice text here starts at the second "==".
    static const std::string notice = "==WARNING: AddressSanitizer failed to allocate 0x";
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        // A last line without a newline is kept as well.
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(start, end - start);
        // A line counts as a notice only if the text begins at the second "==", right after the
        // PID. "==1234==WARNING: AddressSanitizer failed to allocate 0x10 bytes" matches at index
        // 6, while a line quoting the text elsewhere is kept.
        bool isNotice = line.compare(0, 2, "==") == 0 &&
                        line.find(notice) != std::string::npos &&
                        line.find(notice) == line.find("==", 2);
        if (!isNotice)
            kept += line;
        start = end;
    }
    return kept;
}

const std::vector<std::string> &wrapper()
{
    // The variable is read on the first call only and split on single spaces; the empty words that
    // runs of spaces leave are dropped. There is no quoting, so a word cannot hold a space.
    static const std::vector<std::string> checker = [] {
        std::vector<std::string> words;
        const char *text = std::getenv("PIXTAB_TEST_WRAPPER");
        std::istringstream stream(text != nullptr ? text : "");
        for (std::string word; std::getline(stream, word, ' ');)
            if (!word.empty())
                words.push_back(word);
        return words;
    }();
    return checker;
}

bool runsUnderWrapper()
{
    return !wrapper().empty();
}

const char *limitsObstacle(const RunLimits &limits)
{
    // Only an address-space cap conflicts with a sanitizer or the checker. The function returns
    // the reason, or null when there is none.
    if (limits.addressSpace == 0)
        return nullptr;
    if (kAddressSanitizer)
        return "AddressSanitizer needs more address space than the cap";
    if (runsUnderWrapper())
        return "the checker of PIXTAB_TEST_WRAPPER needs more address space than the cap";
    return nullptr;
}

const int kBrokenPipeSignal = SIGPIPE;

RunResult startProgram(const std::vector<std::string> &argv, const std::string &cwd,
                       const RunLimits &limits)
{
    const Unprivileged &user = unprivilegedUser();
    // The user changes only when the run asks for it and the tests run as root.
    const bool changeUser = limits.unprivileged && geteuid() == 0;
    // The wrapper's words come first, so the checker is what execv starts, with the program's argv
    // after it.
    std::vector<std::string> words = wrapper();
    words.insert(words.end(), argv.begin(), argv.end());
    // The program's own folder may be out of that user's reach (a build in
    // root's home, which is private), so it runs a copy of the program in a
    // folder that everyone may enter.
    std::optional<TempDir> copy;
    if (changeUser) {
        copy.emplace();
        setPermissions(copy->path(), 0755);
        const std::string program = *copy / fsPath(argv[0]).filename().u8string();
        fs::copy_file(fsPath(argv[0]), fsPath(program));
        setPermissions(program, 0755);
        // Index wrapper().size() is where argv[0] sits after the wrapper words.
        words[wrapper().size()] = program;
    }
    // Everything the child uses is prepared before fork.
    std::vector<char *> args;
    // The pointers point into words, which outlives the child's execv; execv wants char*, hence
    // the cast.
    for (const std::string &arg : words)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // With O_CLOEXEC, these ends do not reach the program beyond its fds 1 and 2, which dup2 gives
    // without the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    int outFile = -1;
    if (!limits.stdoutFile.empty()) {
        // Without O_CREAT, the file must already exist. O_APPEND adds to it rather than
        // overwriting it.
        outFile = open(limits.stdoutFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (outFile < 0) {
            for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
                close(fd);
            throw std::runtime_error("cannot open " + limits.stdoutFile + ": " +
                                     std::strerror(errno));
        }
    }

    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], outFile})
            if (fd >= 0)
                close(fd);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        static const char userFailed[] = "runProgram: cannot become the user nobody\n";
        static const char chdirFailed[] = "runProgram: chdir failed\n";
        static const char execFailed[] = "runProgram: exec failed\n";
        // The exit codes 125, 124, 123, 126 and 127 each name the step that failed: redirection,
        // limits, user, chdir and exec.
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0 ||
            dup2(outFile >= 0 ? outFile : outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0)
            _exit(125);
        // A cap of 0 leaves that resource as it is. Otherwise the soft and hard limits are both
        // set to it.
        const std::pair<int, size_t> caps[] = {{RLIMIT_AS, limits.addressSpace},
                                               {RLIMIT_FSIZE, limits.fileSize},
                                               {RLIMIT_STACK, limits.stack}};
        for (const auto &[resource, bytes] : caps) {
            rlimit limit = {bytes, bytes};
            if (bytes != 0 && setrlimit(resource, &limit) != 0)
                _exit(124);
        }
        // The groups and gid must change before setuid; once the uid is dropped, they could no
        // longer be changed.
        if (changeUser && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 ||
                           setuid(user.uid) != 0)) {
            ssize_t ignored = write(2, userFailed, sizeof userFailed - 1);
            (void)ignored;
            _exit(123);
        }
        if (chdir(cwd.c_str()) != 0) {
            ssize_t ignored = write(2, chdirFailed, sizeof chdirFailed - 1);
            (void)ignored;
            _exit(126);
        }
        // execv does no PATH search, so the first word must be a path.
        execv(args[0], args.data());
        ssize_t ignored = write(2, execFailed, sizeof execFailed - 1);
        (void)ignored;
        _exit(127);
    }

    // The parent's copies of the write ends are closed, so each read sees end-of-file once the
    // child and its own children have let go of theirs.
    close(outPipe[1]);
    close(errPipe[1]);
    if (outFile >= 0)
        close(outFile);
    RunResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int openCount = 2;
    // Closing the read end makes the child's writes to stdout raise kBrokenPipeSignal. With a
    // stdout file, the pipe gets no output anyway.
    if (limits.stdoutClosed || outFile >= 0) {
        close(fds[0].fd);
        fds[0].fd = -1;
        openCount--;
    }
    while (openCount > 0) {
        // Both pipes are read as data comes, so the child never blocks on one full pipe while the
        // other is being drained.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < 2; k++) {
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            char buffer[65536];
            ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                fds[k].fd = -1;
                openCount--;
            }
        }
    }
    for (const pollfd &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    // Notices are filtered only after all of stderr has arrived, since a single read may split a
    // line.
    result.err = withoutAllocationNotices(result.err);
    // A status that is neither an exit nor a signal leaves RunResult's defaults as they are.
    if (WIFEXITED(wstatus)) {
        result.exited = true;
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.exited = false;
        result.status = WTERMSIG(wstatus);
    }
    return result;
}

}  // namespace pixtab_test
