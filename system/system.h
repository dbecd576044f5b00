// What pixtab asks of the system it runs on, and nothing else: files by a
// name in any script, a file's size, messages that name a file, how much
// memory an image may take, the pixel buffer, the line end and, on
// Windows, the arguments.  Each platform defines these in a file of its
// own, and the build picks the files:
//
//   posix.cpp     files and messages on every POSIX system
//   windows.cpp   files, messages and arguments on Windows
//   linux.cpp     the memory budget (/proc, cgroups, rlimits) and the pixel
//                 buffer on huge pages
//   portable.cpp  the memory budget and the pixel buffer elsewhere: physical
//                 memory only, plain new[]
//   alloc.cpp     new[] and delete[] on malloc and free, where the program
//                 is linked without the C++ runtime (CMakeLists.txt)
//
// Names are UTF-8 everywhere.  Nothing here prints a message of its own
// or keeps state between calls.

#ifndef PIXTAB_SYSTEM_H
#define PIXTAB_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Opens the file named filename, in any script, as fopen would with mode;
// null when it cannot be opened.
FILE *openFile(const char *filename, const char *mode);

// The size of the regular file open as file, or 0 for anything else (a
// pipe, a console, a device), whose size says nothing about its content.
uint64_t regularFileSize(FILE *file);

// Prints on stderr the message format, whose "%s" conversions take names
// of files, so that a name shows as given in whatever script it is.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void printNamed(const char *format, ...);

// What stands for "no bound" among amounts of memory.
constexpr uint64_t kUnbounded = UINT64_MAX;

// Bytes of physical memory, or kUnbounded when the system does not say.
uint64_t physicalMemory();

// Bytes of memory that an image may take now without the system ending
// the process for it: never more than physicalMemory(), kUnbounded when
// nothing says.  Read afresh at each call.
uint64_t memoryBudget();

// A pixel buffer of bytes bytes, or null when there is no memory for it;
// released with deletePixels and the same size.  On Linux its memory is
// granted before it returns: memory that the kernel will not give ends
// the process there, before anything is written.
unsigned char *newPixels(size_t bytes);
void deletePixels(unsigned char *pixels, size_t bytes);

// The bytes that end a line of a table: CR LF on Windows, LF elsewhere.
// The table is written in binary mode with these put in by the writer, so
// no text stream converts it through a small buffer.
#ifdef _WIN32
constexpr char kLineEnd[] = "\r\n";

// The UTF-16 arguments of wmain as UTF-8, in one block that lasts for the
// run; null when there is no memory for it.  Windows gives main its
// arguments in the ANSI code page, where a letter the page lacks becomes
// a look-alike or "?", so another file would be opened.
char **argumentsUTF8(int argc, wchar_t *wargv[]);
#else
constexpr char kLineEnd[] = "\n";
#endif

#endif
