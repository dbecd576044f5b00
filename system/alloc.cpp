// The global allocation functions that pixtab's new and delete expressions
// call, on top of the C library's allocator.  pixtab uses nothing else of
// the C++ runtime, so with these the program is linked as a C program and
// needs neither libstdc++ nor libgcc_s at run time.  Loading and relocating
// those two was about a quarter of the CPU time of converting a small
// image.  An allocation function that the program starts to use and that
// is missing here is a link error, not a silent return of the runtime.
//
// Built only where the C++ runtime is a shared library (CMakeLists.txt):
// not on Windows, where it is linked into pixtab.exe, nor with the
// sanitizers, which bring allocation functions of their own that check
// that new[] is released by delete[].
//
// The allocations are as libstdc++ makes them: malloc, and aligned_alloc
// with the size rounded up to a multiple of the alignment, as C11 asks.
// No new_handler is ever installed, so a failure returns null at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// The tag that new (std::nothrow) passes, which the C++ runtime would
// otherwise define.
const std::nothrow_t std::nothrow{};

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return std::malloc(size != 0 ? size : 1);
}

void *operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t &) noexcept
{
    std::size_t align = static_cast<std::size_t>(alignment);
    if (size > SIZE_MAX - (align - 1))
        return nullptr;
    size = size != 0 ? (size + align - 1) & ~(align - 1) : align;
    return std::aligned_alloc(align, size);
}

void operator delete[](void *pointer) noexcept
{
    std::free(pointer);
}

void operator delete[](void *pointer, std::size_t) noexcept
{
    std::free(pointer);
}

void operator delete[](void *pointer, std::align_val_t) noexcept
{
    std::free(pointer);
}

void operator delete[](void *pointer, std::size_t, std::align_val_t) noexcept
{
    std::free(pointer);
}
