// The process runner on Windows: CreateProcessW with the arguments quoted
// for the C runtime's parser, and both output pipes read at once.

#include "support_internal.h"

#include <windows.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pixtab_test {

namespace {

std::wstring wide(const std::string &text)
{
    if (text.empty())
        return std::wstring();
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                                           nullptr, 0);
    if (length == 0)
        throw std::invalid_argument("not UTF-8: " + text);
    std::wstring out(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, &out[0], length);
    return out;
}

// arg in double quotes, as the C runtime's parser (and CommandLineToArgvW)
// reads it back unchanged: there 2n backslashes before a quote stand for n
// backslashes and end the quoted part, 2n + 1 stand for n and a literal
// quote, and backslashes before anything else are themselves.  So an
// empty argument is "", and a trailing backslash is doubled.  (The program
// path, argv[0], is read by a simpler rule, up to the next quote; a path
// has no quote and comes back unchanged either way.)
std::wstring quotedArgument(const std::wstring &arg)
{
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    out += L'"';
    return out;
}

// A handle that is closed when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return handle_; }
    HANDLE *out() { return &handle_; }
    void reset()
    {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

void readAll(HANDLE pipe, std::string &sink)
{
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
        sink.append(buffer, n);
}

std::runtime_error systemError(const std::string &what)
{
    return std::runtime_error(what + " failed (error " + std::to_string(GetLastError()) + ")");
}

}  // namespace

const char *limitsObstacle(const RunLimits &limits)
{
    if (limits.stdoutClosed)
        return "Windows has no SIGPIPE: a write to a pipe nobody reads just fails";
    if (!limits.stdoutFile.empty())
        return "Windows has no /dev/stdout to reopen a redirected stdout by";
    if (limits.addressSpace != 0 || limits.fileSize != 0 || limits.stack != 0)
        return "Windows has no resource limits (setrlimit) to start a program under";
    return nullptr;
}

const int kBrokenPipeSignal = 0;

// The pipe ends and the null device are made inheritable for the one
// child; since runs do not overlap, no other child can inherit them.  The
// child's stderr is read by a thread of its own while this one reads
// stdout, so neither pipe can fill up and stop the child.
// Windows knows none of RunLimits, which runProgram has refused already.
RunResult startProgram(const std::vector<std::string> &argv, const std::string &cwd,
                       const RunLimits &)
{
    const std::wstring application = wide(argv[0]);
    std::wstring commandLine;
    for (const std::string &arg : argv)
        commandLine += (commandLine.empty() ? L"" : L" ") + quotedArgument(wide(arg));
    const std::wstring directory = wide(cwd);

    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    Handle outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(outRead.out(), outWrite.out(), &inheritable, 0) ||
        !CreatePipe(errRead.out(), errWrite.out(), &inheritable, 0))
        throw systemError("CreatePipe");
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, 0, nullptr));
    if (nul.get() == INVALID_HANDLE_VALUE)
        throw systemError("opening NUL");

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = outWrite.get();
    startup.hStdError = errWrite.get();
    // No creation flags: the child shares the console of the tests, if they
    // have one.  (CREATE_NO_WINDOW would give each run a hidden console of
    // its own, which more than doubles the time of a run under Wine.)
    PROCESS_INFORMATION process = {};
    // Wine now and then refuses a start with ERROR_INTERNAL_ERROR (seen
    // about once in a thousand starts, never twice in a row); that start
    // is tried again, at most twice.  Any other refusal is final.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; attempt++) {
        started = CreateProcessW(application.c_str(), &commandLine[0], nullptr, nullptr,
                                 TRUE, 0, nullptr, directory.c_str(), &startup, &process);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    if (!started)
        throw systemError("CreateProcessW of " + argv[0] + " in " + cwd);
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
    // Only the child holds the write ends now, so the reads end with it.
    outWrite.reset();
    errWrite.reset();
    nul.reset();

    RunResult result;
    std::thread errReader(readAll, errRead.get(), std::ref(result.err));
    readAll(outRead.get(), result.out);
    errReader.join();

    DWORD code = 0;
    WaitForSingleObject(processHandle.get(), INFINITE);
    if (!GetExitCodeProcess(processHandle.get(), &code))
        throw systemError("GetExitCodeProcess");
    result.exited = true;
    result.status = static_cast<int>(code);
    return result;
}

}  // namespace pixtab_test
