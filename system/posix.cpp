// Files and messages on POSIX systems, where a name is bytes that fopen
// takes as they are and a terminal shows UTF-8 as it is.

#include "system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

FILE *openFile(const char *filename, const char *mode)
{
    return fopen(filename, mode);
}

uint64_t regularFileSize(FILE *file)
{
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

void printNamed(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
}

uint64_t physicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pagesize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pagesize <= 0)
        return kUnbounded;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pagesize);
}
