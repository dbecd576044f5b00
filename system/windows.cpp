// Files, messages and arguments on Windows.
//
// Windows gives main its arguments in the ANSI code page, where a letter the
// page lacks becomes a look-alike or "?": a Czech c with caron becomes a
// plain c, so another file is opened, and Cyrillic or Chinese names are
// not found.  So the program starts at wmain (linked with -municode), takes
// the UTF-16 arguments as UTF-8 once (argumentsUTF8), and openFile turns a
// name back into UTF-16 for _wfopen.  (A manifest asking for the UTF-8 code
// page does the same without code, and Wine honours it, but Windows before
// 10 version 1903 ignores it and would open the wrong file.)  A message
// naming a file goes to a console in UTF-16 too (printNamed).

#include "system.h"

#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <new>

// A name as _wfopen takes it, in a new array; null when there is no memory
// for it.  Windows opens a path of MAX_PATH (260) characters or more only
// in its extended form, "\\?\" before the full path ("\\?\UNC\" and the
// server and share for a network path), unless both the system and the
// program have long paths switched on.  That form takes the path as it is,
// with neither "/" nor ".." nor a relative name understood, so it is made
// from the full path that GetFullPathNameW makes of the name, the same one
// that Windows opens for a shorter name.  Shorter paths, and names already
// in the \\?\ or \\.\ forms, stay as given.
static wchar_t *widePath(const char *filename)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, filename, -1, nullptr, 0);
    if (length == 0)
        return nullptr;
    wchar_t *name = new (std::nothrow) wchar_t[length];
    if (name == nullptr)
        return nullptr;
    MultiByteToWideChar(CP_UTF8, 0, filename, -1, name, length);

    DWORD size = GetFullPathNameW(name, 0, nullptr, nullptr);  // with the NUL
    if (size <= MAX_PATH || wcsncmp(name, L"\\\\?\\", 4) == 0 ||
        wcsncmp(name, L"\\\\.\\", 4) == 0)
        return name;
    wchar_t *full = new (std::nothrow) wchar_t[size];
    wchar_t *path = new (std::nothrow) wchar_t[size + 6];
    DWORD made = 0;
    if (full != nullptr && path != nullptr)
        made = GetFullPathNameW(name, size, full, nullptr);
    delete[] name;
    if (made == 0 || made >= size) {
        delete[] full;
        delete[] path;
        return nullptr;
    }
    if (full[0] == L'\\' && full[1] == L'\\') {  // \\server\share\...
        wcscpy(path, L"\\\\?\\UNC");
        wcscat(path, full + 1);
    } else {
        wcscpy(path, L"\\\\?\\");
        wcscat(path, full);
    }
    delete[] full;
    return path;
}

FILE *openFile(const char *filename, const char *mode)
{
    wchar_t *name = widePath(filename);
    if (name == nullptr)
        return nullptr;
    wchar_t wmode[4] = {};
    for (size_t i = 0; i < 3 && mode[i] != '\0'; i++)
        wmode[i] = static_cast<wchar_t>(mode[i]);
    FILE *file = _wfopen(name, wmode);
    delete[] name;
    return file;
}

uint64_t physicalMemory()
{
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : kUnbounded;
}

// _fstat64, as Windows' plain fstat has a 32-bit size.
uint64_t regularFileSize(FILE *file)
{
    struct __stat64 status;
    if (_fstat64(_fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// To a console a message goes as UTF-16 through WriteConsoleW, each "\n"
// as CR LF as a text stream writes it, so a name shows as given whatever
// the console's code page; to a pipe or a file, and when there is no
// memory for the conversion, it goes as UTF-8 bytes.
void printNamed(const char *format, ...)
{
    va_list arguments, again;
    va_start(arguments, format);
    va_copy(again, arguments);
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
    DWORD console_mode;
    int size = vsnprintf(nullptr, 0, format, arguments) + 1;
    char *text = nullptr;
    wchar_t *converted = nullptr;
    wchar_t *wide = nullptr;
    if (size > 0 && GetConsoleMode(console, &console_mode)) {
        // A UTF-8 byte gives at most one UTF-16 unit.
        text = new (std::nothrow) char[size];
        converted = new (std::nothrow) wchar_t[size];
        wide = new (std::nothrow) wchar_t[2 * static_cast<size_t>(size)];
    }
    if (text == nullptr || converted == nullptr || wide == nullptr) {
        vfprintf(stderr, format, again);
    } else {
        vsnprintf(text, static_cast<size_t>(size), format, again);
        int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, converted, size);
        DWORD count = 0;
        for (int i = 0; i + 1 < length; i++) {
            if (converted[i] == L'\n')
                wide[count++] = L'\r';
            wide[count++] = converted[i];
        }
        fflush(stderr);
        WriteConsoleW(console, wide, count, &count, nullptr);
    }
    va_end(again);
    va_end(arguments);
    delete[] text;
    delete[] converted;
    delete[] wide;
}

char **argumentsUTF8(int argc, wchar_t *wargv[])
{
    size_t size = (static_cast<size_t>(argc) + 1) * sizeof(char *);
    for (int i = 0; i < argc; i++)
        size += static_cast<size_t>(WideCharToMultiByte(
            CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr));
    char **argv = static_cast<char **>(malloc(size));
    if (argv == nullptr)
        return nullptr;
    char *text = reinterpret_cast<char *>(argv + argc + 1);
    char *end = reinterpret_cast<char *>(argv) + size;
    for (int i = 0; i < argc; i++) {
        argv[i] = text;
        text += WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, text,
                                    static_cast<int>(end - text), nullptr, nullptr);
    }
    argv[argc] = nullptr;
    return argv;
}
