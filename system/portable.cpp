// The memory budget and the pixel buffer for a system without code of its
// own for them (Windows, macOS, the BSDs): physical memory as the budget
// and a plain array.  Windows commits memory when it is allocated, so
// there an allocation beyond what the system or a job's limit grants
// fails and is reported; elsewhere a limit the budget does not see may
// still end the process while the rows fill the buffer.

#include "system.h"

#include <new>

uint64_t memoryBudget()
{
    return physicalMemory();
}

unsigned char *newPixels(size_t bytes)
{
    return new (std::nothrow) unsigned char[bytes];
}

void deletePixels(unsigned char *pixels, size_t)
{
    delete[] pixels;
}
