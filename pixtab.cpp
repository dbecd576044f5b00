// pixtab: writes the pixel values of one PNG image as a plain-text table.
//
// Greyscale and palette images become zero-padded decimal samples (palette
// indices for palette images), images with colour or alpha become the
// pixel's bytes in lowercase hexadecimal.  One line per image row, one
// space-terminated token per pixel.

#include <png.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#include <sys/resource.h>
#endif

struct ImagePNG {
    int32_t width;
    int32_t height;
    int32_t bitdepth;   // 1, 2, 4 or 8; a 16-bit file is stored as 8
    int32_t colortype;  // the PNG colour-type code
    unsigned char *pixdata;  // one byte per sample, rows without gaps
};

// Everything that differs between the platforms: opening a file by a name
// in any script, and what the system tells about its memory and a file.
#ifdef _WIN32
// Windows gives main its arguments in the ANSI code page, where a letter the
// page lacks becomes a look-alike or "?": a Czech c with caron becomes a
// plain c, so another file is opened, and Cyrillic or Chinese names are
// not found.  So the program starts at wmain (linked with -municode), takes
// the UTF-16 arguments as UTF-8 once, and openFile turns a name back into
// UTF-16 for _wfopen.  (A manifest asking for the UTF-8 code page does the
// same without code, and Wine honours it, but Windows before 10 version
// 1903 ignores it and would open the wrong file.)  A message naming a file
// goes to a console in UTF-16 too (printNamed).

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

static FILE *openFile(const char *filename, const char *mode)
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

// Bytes of physical memory, or 0 when the system does not say.
static uint64_t physicalMemory()
{
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// The status of an open file, with the 64-bit size: Windows' plain fstat
// has a 32-bit one.
using FileStatus = struct __stat64;
static int fileStatus(FILE *file, FileStatus *status)
{
    return _fstat64(_fileno(file), status);
}

// The table file is written in binary mode with the line end put in by the
// writer: a text stream converts LF to CR LF through a buffer so small that
// each block of the table reached the file in some sixty 2 KiB writes.
constexpr char kLineEnd[] = "\r\n";

// Prints a message whose format names filename with "%s", on stderr.  To
// a console it goes as UTF-16 through WriteConsoleW, each "\n" as CR LF as
// a text stream writes it, so the name shows as given whatever the
// console's code page; to a pipe or a file, and when there is no memory
// for the conversion, it goes as UTF-8 bytes.
static void printNamed(const char *format, const char *filename)
{
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
    DWORD console_mode;
    int size = snprintf(nullptr, 0, format, filename) + 1;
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
        fprintf(stderr, format, filename);
    } else {
        snprintf(text, static_cast<size_t>(size), format, filename);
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
    delete[] text;
    delete[] converted;
    delete[] wide;
}
#else
static FILE *openFile(const char *filename, const char *mode)
{
    return fopen(filename, mode);
}

static uint64_t physicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pagesize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pagesize <= 0)
        return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pagesize);
}

using FileStatus = struct stat;
static int fileStatus(FILE *file, FileStatus *status)
{
    return fstat(fileno(file), status);
}

constexpr char kLineEnd[] = "\n";

static void printNamed(const char *format, const char *filename)
{
    fprintf(stderr, format, filename);
}
#endif

// The size of the regular file open as fin, or 0 for anything else (a
// pipe, a console, a device), whose size says nothing about its content.
static uint64_t regularFileSize(FILE *fin)
{
    FileStatus st;
    if (fileStatus(fin, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The messages printed in more than one place.
static void printCannotOpen(const char *filename)
{
    printNamed("soubor '%s' nelze otevrit\n", filename);
}

static void printCannotWrite(const char *filename)
{
    printNamed("soubor '%s' nelze zapsat\n", filename);
}

static void printTooLarge()
{
    fprintf(stderr, "obrazek je prilis velky\n");
}

// What stands for "no bound" among the amounts of memory below.
constexpr uint64_t kUnbounded = UINT64_MAX;

#ifdef __linux__
// Linux grants memory when it is first touched, not when it is allocated:
// an allocation larger than what the machine or a container can give
// succeeds, and the process is killed by the OOM killer, without a word,
// while the rows fill it.  So the limits are read before allocating.

static uint64_t leastOf(uint64_t a, uint64_t b) { return a < b ? a : b; }

// a less b, or 0 when b is more.
static uint64_t lessOrZero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// An amount that a source may not know (kUnbounded), as 0 when it does not.
static uint64_t knownOrZero(uint64_t bytes) { return bytes == kUnbounded ? 0 : bytes; }

// The number after key at the start of a line of the file at path, in
// bytes when the line ends in "kB" ("MemAvailable:   123 kB" in
// /proc/meminfo, "anon 4096" in a cgroup's memory.stat; the empty key
// takes the first line), or kUnbounded when no line has it or the file
// cannot be read.
static uint64_t numberAfter(const char *path, const char *key)
{
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return kUnbounded;
    uint64_t value = kUnbounded;
    size_t keylength = strlen(key);
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr) {
        if (strncmp(line, key, keylength) != 0)
            continue;
        char *end = nullptr;
        unsigned long long number = strtoull(line + keylength, &end, 10);
        if (end == line + keylength)
            break;
        while (*end == ' ')
            end++;
        bool kilobytes = strncmp(end, "kB", 2) == 0;
        if (!kilobytes || number <= UINT64_MAX / 1024)
            value = kilobytes ? number * 1024 : number;
        break;
    }
    fclose(file);
    return value;
}

// A cgroup's memory limit as its file at path says, or kUnbounded when it
// says "max" (cgroup v2), a value near 2^63 (cgroup v1's "no limit") or
// cannot be read.
static uint64_t limitIn(const char *path)
{
    uint64_t limit = numberAfter(path, "");
    return limit >= (uint64_t(1) << 62) ? kUnbounded : limit;
}

// Undoes mountinfo's escapes of space, tab, newline and backslash (\040
// and the like) in field, in place.
static void unescapeMountField(char *field)
{
    char *out = field;
    for (char *in = field; *in != '\0'; out++) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' &&
            in[2] <= '7' && in[3] >= '0' && in[3] <= '7') {
            *out = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

// True when the comma-separated list holds word.
static bool listHas(const char *list, const char *word)
{
    size_t length = strlen(word);
    for (const char *p = list; p != nullptr; p = strchr(p, ',')) {
        if (*p == ',')
            p++;
        if (strncmp(p, word, length) == 0 && (p[length] == ',' || p[length] == '\0'))
            return true;
    }
    return false;
}

// Looks in the mount table at mountinfo_path for where the memory cgroup
// cgroup (its path in the hierarchy, as /proc/self/cgroup gives it) can
// be seen: a cgroup v2 mount when v2 is set, else a cgroup v1 mount with
// the memory controller.  On success stores the cgroup's directory in dir
// and the mount point, the top of what this process can see of the
// hierarchy, in top.
static bool findCgroupDirectory(const char *mountinfo_path, const char *cgroup, bool v2,
                                char (&dir)[4096], char (&top)[4096])
{
    FILE *mountinfo = fopen(mountinfo_path, "re");
    if (mountinfo == nullptr)
        return false;
    bool found = false;
    char *line = nullptr;
    size_t capacity = 0;
    while (!found && getline(&line, &capacity, mountinfo) != -1) {
        // id parent major:minor root mount-point options [optional...] -
        // type source super-options
        char *fields[16] = {};
        size_t count = 0;
        char *save = nullptr;
        for (char *field = strtok_r(line, " \n", &save); field != nullptr && count < 16;
             field = strtok_r(nullptr, " \n", &save))
            fields[count++] = field;
        size_t dash = 6;
        while (dash < count && strcmp(fields[dash], "-") != 0)
            dash++;
        if (dash + 1 >= count)
            continue;
        const char *type = fields[dash + 1];
        const char *options = dash + 3 < count ? fields[dash + 3] : "";
        if (v2 ? strcmp(type, "cgroup2") != 0
               : strcmp(type, "cgroup") != 0 || !listHas(options, "memory"))
            continue;
        char *root = fields[3];
        char *mountpoint = fields[4];
        unescapeMountField(root);
        unescapeMountField(mountpoint);
        // The mount shows the hierarchy from root down; the cgroup lies
        // below it, or this mount does not show it.
        size_t rootlength = strcmp(root, "/") == 0 ? 0 : strlen(root);
        if (strncmp(cgroup, root, rootlength) != 0 ||
            (cgroup[rootlength] != '/' && cgroup[rootlength] != '\0'))
            continue;
        const char *below = cgroup + rootlength;
        if (strcmp(below, "/") == 0)
            below = "";
        int length = snprintf(dir, sizeof dir, "%s%s", mountpoint, below);
        if (length < 0 || static_cast<size_t>(length) >= sizeof dir - 64)
            continue;
        snprintf(top, sizeof top, "%s", mountpoint);
        found = true;
    }
    free(line);
    fclose(mountinfo);
    return found;
}

// The least memory that the limits of the memory cgroups of this process
// leave for it: for its own cgroup and each above it, up to the top of
// the hierarchy that it can see, the limit less what the cgroup holds
// that cannot be reclaimed (anonymous and shared memory; page cache the
// kernel reclaims before it kills).  cgroup_path and mountinfo_path are
// /proc/self/cgroup and /proc/self/mountinfo, or a test's copies of them.
// kUnbounded when no cgroup sets a limit or none can be read.
static uint64_t cgroupBudget(const char *cgroup_path, const char *mountinfo_path)
{
    FILE *cgroups = fopen(cgroup_path, "re");
    if (cgroups == nullptr)
        return kUnbounded;
    uint64_t budget = kUnbounded;
    char *line = nullptr;
    size_t capacity = 0;
    // Each line is hierarchy-id:controllers:path; cgroup v2's is 0::path,
    // v1's memory hierarchy lists memory among its controllers.
    while (getline(&line, &capacity, cgroups) != -1) {
        line[strcspn(line, "\n")] = '\0';
        char *controllers = strchr(line, ':');
        char *path = controllers != nullptr ? strchr(controllers + 1, ':') : nullptr;
        if (path == nullptr)
            continue;
        *controllers++ = '\0';
        *path++ = '\0';
        bool v2 = strcmp(line, "0") == 0 && *controllers == '\0';
        if (!v2 && !listHas(controllers, "memory"))
            continue;
        char dir[4096], top[4096];
        if (!findCgroupDirectory(mountinfo_path, path, v2, dir, top))
            continue;
        const char *limitfile = v2 ? "memory.max" : "memory.limit_in_bytes";
        const char *anon = v2 ? "anon " : "total_rss ";
        const char *shmem = v2 ? "shmem " : "total_shmem ";
        // dir is top and what lies below it: each level up drops the
        // last "/name" until dir is top again.
        size_t toplength = strlen(top);
        for (;;) {
            char file[4096 + 64];
            snprintf(file, sizeof file, "%s/%s", dir, limitfile);
            uint64_t limit = limitIn(file);
            if (limit != kUnbounded) {
                snprintf(file, sizeof file, "%s/memory.stat", dir);
                uint64_t held = knownOrZero(numberAfter(file, anon)) +
                                knownOrZero(numberAfter(file, shmem));
                budget = leastOf(budget, lessOrZero(limit, held));
            }
            if (strlen(dir) <= toplength)
                break;
            *strrchr(dir, '/') = '\0';
        }
    }
    free(line);
    fclose(cgroups);
    return budget;
}

// What the process's resource limit resource leaves, less in_use bytes
// already taken, or kUnbounded when it sets none.
static uint64_t rlimitLeft(int resource, uint64_t in_use)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kUnbounded;
    return lessOrZero(limit.rlim_cur, knownOrZero(in_use));
}
#endif

// Bytes of memory that an image may take here: the least of physical
// memory and, on Linux, the memory available now (free and reclaimable
// memory and free swap), the limits of the process's memory cgroups and
// its limits on address space and data.  kUnbounded when nothing says.
// Windows commits memory when it is allocated, so there an allocation
// beyond what the system or a job's limit grants fails and is reported.
static uint64_t memoryBudget()
{
    uint64_t physical = physicalMemory();
    uint64_t budget = physical != 0 ? physical : kUnbounded;
#ifdef __linux__
    uint64_t available = numberAfter("/proc/meminfo", "MemAvailable:");
    uint64_t swap = numberAfter("/proc/meminfo", "SwapFree:");
    if (available != kUnbounded)
        budget = leastOf(budget, available + knownOrZero(swap));
    budget = leastOf(budget, cgroupBudget("/proc/self/cgroup", "/proc/self/mountinfo"));
    budget = leastOf(budget, rlimitLeft(RLIMIT_AS, numberAfter("/proc/self/status", "VmSize:")));
    budget = leastOf(budget, rlimitLeft(RLIMIT_DATA, numberAfter("/proc/self/status", "VmData:")));
#endif
    return budget;
}

// Large pixel buffers start on a 2 MiB boundary, the size of a huge page.
// Linux is asked to back them with transparent huge pages: filling the
// buffer then takes one page fault per 2 MiB instead of one per 4 KiB,
// which is a third of a large image's run time in 4 KiB pages.  Smaller
// buffers, and every buffer elsewhere, are allocated plainly.
constexpr size_t kHugePage = size_t(2) << 20;

static bool onHugePages(size_t bytes)
{
#ifdef __linux__
    return bytes >= kHugePage;
#else
    (void)bytes;
    return false;
#endif
}

// A pixel buffer of bytes bytes, or null when there is no memory for it.
static unsigned char *newPixels(size_t bytes)
{
    if (!onHugePages(bytes))
        return new (std::nothrow) unsigned char[bytes];
    unsigned char *pixels =
        new (std::align_val_t(kHugePage), std::nothrow) unsigned char[bytes];
#ifdef __linux__
    // Only advice: without it the buffer works as well, on small pages.
    if (pixels != nullptr)
        madvise(pixels, bytes, MADV_HUGEPAGE);
#endif
    return pixels;
}

// Releases a buffer of bytes bytes from newPixels.
static void deletePixels(unsigned char *pixels, size_t bytes)
{
    if (onHugePages(bytes))
        ::operator delete[](pixels, std::align_val_t(kHugePage));
    else
        delete[] pixels;
}

// Deflate turns at most about 1032 bytes into one (a 258-byte match coded
// in two bits), so a file holds at most this many times its size of image
// data.
constexpr uint64_t kMaxDeflateRatio = 1032;

// True when the header of png_ptr claims an image that cannot be decoded
// here: more pixels than memory addresses, a working set (the pixel buffer
// and libpng's two row buffers, which grow with the width) larger than the
// memory this process can have (memoryBudget), or more image data than a
// regular file of file_size bytes can hold.  Judged from the header alone, before libpng
// or the loader allocates anything for the image, so a claim of 2^31-1
// pixels by 2^31-1 in a 100-byte file costs nothing.
static bool claimsTooMuch(png_structp png_ptr, png_infop info_ptr,
                          uint64_t file_size)
{
    uint64_t width = png_get_image_width(png_ptr, info_ptr);
    uint64_t height = png_get_image_height(png_ptr, info_ptr);
    uint64_t channels = png_get_channels(png_ptr, info_ptr);
    uint64_t bit_depth = png_get_bit_depth(png_ptr, info_ptr);

    // Width and height are below 2^31 and a pixel is at most 4 samples of
    // 16 bits, so none of these overflows 64 bits.
    uint64_t rowbytes = width * channels;                       // decoded
    uint64_t rawbytes = (width * channels * bit_depth + 7) / 8;  // in the file
    uint64_t rowbuffers = 2 * ((rowbytes > rawbytes ? rowbytes : rawbytes) + 64);
    uint64_t pixels = rowbytes * height;

    if (pixels > SIZE_MAX)
        return true;
    uint64_t budget = memoryBudget();
    if (pixels > budget || rowbuffers > budget - pixels)
        return true;

    // Every row is at least its filter byte and its raw bytes, interlaced
    // or not.
    if (file_size != 0 && file_size <= UINT64_MAX / kMaxDeflateRatio &&
        (rawbytes + 1) * height > kMaxDeflateRatio * file_size)
        return true;
    return false;
}

// Decodes filename into image with one byte per sample: 16-bit samples are
// cut to their high byte, 1-, 2- and 4-bit samples unpacked with their
// values unchanged, interlaced images assembled.  Returns 0 on success and
// 1 after printing why on failure; on failure nothing is left allocated.
//
// libpng reports fatal errors by longjmp to the setjmp below, so every
// local that the recovery branch reads and that changes after setjmp is
// volatile, and no object with a destructor lives in this function.
static int loadPNG(const char *filename, ImagePNG &image)
{
    FILE *fin = openFile(filename, "rb");
    if (fin == nullptr) {
        printCannotOpen(filename);
        return 1;
    }

    png_structp png_ptr =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png_ptr == nullptr) {
        fclose(fin);
        return 1;
    }
    png_infop info_ptr = png_create_info_struct(png_ptr);
    if (info_ptr == nullptr) {
        png_destroy_read_struct(&png_ptr, nullptr, nullptr);
        fclose(fin);
        return 1;
    }

    unsigned char *volatile pixdata = nullptr;
    volatile size_t pixbytes = 0;

    if (setjmp(png_jmpbuf(png_ptr))) {
        png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
        fclose(fin);
        deletePixels(pixdata, pixbytes);
        return 1;
    }

    png_init_io(png_ptr, fin);
    // The table needs IHDR, PLTE and IDAT only.  Have libpng skip every
    // ancillary chunk except tRNS unread: otherwise a text, profile or other
    // chunk whose length field claims up to 2 GB makes libpng allocate and
    // clear that much memory before it finds the file too short, even for
    // a file of a few hundred bytes.
    png_set_keep_unknown_chunks(png_ptr, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // libpng's default limit of a million pixels a side guards programs
    // that trust the header; claimsTooMuch is this one's guard, so any
    // size the format allows is read.
    png_set_user_limits(png_ptr, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png_ptr, info_ptr);

    png_uint_32 width, height;
    int bit_depth, color_type, interlace_type;
    png_get_IHDR(png_ptr, info_ptr, &width, &height, &bit_depth, &color_type,
                 &interlace_type, nullptr, nullptr);

    // png_read_update_info already allocates and clears row buffers as
    // wide as the header says, so the claim is judged before it.
    if (claimsTooMuch(png_ptr, info_ptr, regularFileSize(fin))) {
        printTooLarge();
        png_longjmp(png_ptr, 1);
    }

    if (bit_depth == 16) {
        png_set_strip_16(png_ptr);
        bit_depth = 8;
    }
    png_set_packing(png_ptr);
    int passes = png_set_interlace_handling(png_ptr);
    png_read_update_info(png_ptr, info_ptr);

    // The pixels can still be more than the memory left free.
    size_t rowbytes = png_get_rowbytes(png_ptr, info_ptr);
    if (rowbytes <= SIZE_MAX / height) {
        pixbytes = rowbytes * height;
        pixdata = newPixels(pixbytes);
    }
    if (pixdata == nullptr) {
        printTooLarge();
        png_longjmp(png_ptr, 1);
    }

    // Row by row, each pass of an interlaced image over the rows it has
    // filled so far: an array of row pointers would cost memory in
    // proportion to the height, 16 GiB for an image 2^31-1 rows high.
    for (int pass = 0; pass < passes; pass++)
        for (png_uint_32 y = 0; y < height; y++)
            png_read_row(png_ptr, pixdata + y * rowbytes, nullptr);
    png_read_end(png_ptr, info_ptr);

    png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
    fclose(fin);

    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.bitdepth = bit_depth;
    image.colortype = color_type;
    image.pixdata = pixdata;
    return 0;
}

// The table is assembled in blocks of this size and handed to the stream
// whole, so the stream sees a few large writes instead of one per value.
constexpr size_t kBlockSize = 128 * 1024;

// Room after a block's end for the stores that run past a group's tokens.
constexpr size_t kBlockSlack = 64;

// Writes the rows of image, each as its pixels' tokens and line_end,
// assembled in block (kBlockSize + kBlockSlack bytes).  layout.format(out,
// pixel) stores the tokens of Layout::kGroup pixels of kPixelBytes bytes,
// each kStep bytes with its space, at out; it may store up to 16 bytes past
// them, which the next tokens or line end overwrite, and read the pixel
// after them.  Stream errors are left for the caller to find with ferror.
template <typename Layout>
static void writeRows(FILE *fout, const ImagePNG &image, char *block,
                      const Layout &layout, const char *line_end)
{
    constexpr size_t group = Layout::kGroup, step = Layout::kStep;
    constexpr size_t pixelbytes = Layout::kPixelBytes;
    static_assert(group * step + 16 <= kBlockSlack, "a group's stores fit the slack");
    size_t line_end_size = strlen(line_end);
    size_t used = 0;
    const unsigned char *pixel = image.pixdata;
    for (int32_t y = 0; y < image.height; y++) {
        size_t left = static_cast<size_t>(image.width);
        while (left > 0) {
            size_t room = (kBlockSize - used) / step;
            if (room == 0) {
                fwrite(block, 1, used, fout);
                used = 0;
                continue;
            }
            size_t tokens = left < room ? left : room;
            left -= tokens;
            char *out = block + used;
            for (; tokens > group; tokens -= group) {
                layout.format(out, pixel);
                out += group * step;
                pixel += group * pixelbytes;
            }
            // The last 1 to kGroup pixels, from a copy padded with a pixel
            // more, so that no read goes past the image.
            unsigned char last[(group + 1) * pixelbytes] = {};
            memcpy(last, pixel, tokens * pixelbytes);
            layout.format(out, last);
            pixel += tokens * pixelbytes;
            used = static_cast<size_t>(out - block) + tokens * step;
        }
        if (kBlockSize - used < line_end_size) {
            fwrite(block, 1, used, fout);
            used = 0;
        }
        memcpy(block + used, line_end, line_end_size);
        used += line_end_size;
    }
    if (used > 0)
        fwrite(block, 1, used, fout);
}

// The portable layouts: each token copied from a table of the 256 values'.
template <int32_t Precision>
struct DecTable {
    static constexpr size_t kPixelBytes = 1, kStep = Precision + 1, kGroup = 1;
    char tokens[256][8];

    DecTable()
    {
        for (unsigned value = 0; value < 256; value++)
            snprintf(tokens[value], sizeof tokens[value], "%.*u ", Precision, value);
    }
    void format(char *out, const unsigned char *pixel) const { memcpy(out, tokens[*pixel], 4); }
};

template <int32_t Channels>
struct HexTable {
    static constexpr size_t kPixelBytes = Channels, kStep = 2 * Channels + 1, kGroup = 1;
    char hex[256][3];

    HexTable()
    {
        for (unsigned value = 0; value < 256; value++)
            snprintf(hex[value], sizeof hex[value], "%.2x", value);
    }
    void format(char *out, const unsigned char *pixel) const
    {
        for (int32_t c = 0; c < Channels; c++)
            memcpy(out + 2 * c, hex[pixel[c]], 2);
        out[2 * Channels] = ' ';
    }
};

#ifdef __SSE2__
#include <emmintrin.h>

#include <initializer_list>
#include <type_traits>

// The SSE2 layouts compute the digits of 4 to 16 pixels side by side and
// store whole tokens, 8 or 16 bytes at a time, where a table takes a load
// and a store per value.
static __m128i load4(const void *p)
{
    int32_t value;
    memcpy(&value, p, sizeof value);
    return _mm_cvtsi32_si128(value);
}
static __m128i load8(const void *p) { return _mm_loadl_epi64(static_cast<const __m128i *>(p)); }
static __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
static void store8(void *p, __m128i v) { _mm_storel_epi64(static_cast<__m128i *>(p), v); }
static void store16(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
static void store8High(void *p, __m128i v)
{
    _mm_storeh_pi(static_cast<__m64 *>(p), _mm_castsi128_ps(v));
}

template <int32_t Precision>
struct DecVector {
    static constexpr size_t kPixelBytes = 1, kStep = Precision + 1;
    static constexpr size_t kGroup = Precision == 1 ? 16 : 8;
    void format(char *out, const unsigned char *pixel) const
    {
        __m128i spaces = _mm_set1_epi8(' ');
        if constexpr (Precision == 1) {
            // Values 0 to 3: each digit interleaved with a space.
            __m128i digits = _mm_add_epi8(load16(pixel), _mm_set1_epi8('0'));
            store16(out, _mm_unpacklo_epi8(digits, spaces));
            store16(out + 16, _mm_unpackhi_epi8(digits, spaces));
        } else if constexpr (Precision == 2) {
            // Values 0 to 15: tens and ones interleaved, widened with spaces
            // to 4 bytes, the second token of each 8 bytes moved back one.
            __m128i value = load8(pixel);
            __m128i over9 = _mm_cmpgt_epi8(value, _mm_set1_epi8(9));
            __m128i tens = _mm_and_si128(over9, _mm_set1_epi8(1));
            __m128i ones = _mm_sub_epi8(value, _mm_and_si128(over9, _mm_set1_epi8(10)));
            __m128i digits = _mm_add_epi8(_mm_unpacklo_epi8(tens, ones), _mm_set1_epi8('0'));
            __m128i first = _mm_set1_epi64x(0xffffff);
            for (__m128i two : {_mm_unpacklo_epi16(digits, spaces),
                                _mm_unpackhi_epi16(digits, spaces)}) {
                two = _mm_or_si128(_mm_and_si128(two, first),
                                   _mm_andnot_si128(first, _mm_srli_epi64(two, 8)));
                store8(out, two);
                store8High(out + 6, two);
                out += 12;
            }
        } else {
            // value / 10 and value / 100 are the high halves of its products
            // with 65536/10 and 65536/100 rounded up (exact up to 255); each
            // token is built in a 32-bit lane.
            __m128i value = _mm_unpacklo_epi8(load8(pixel), _mm_setzero_si128());
            __m128i tens = _mm_mulhi_epu16(value, _mm_set1_epi16(6554));
            __m128i hundreds = _mm_mulhi_epu16(value, _mm_set1_epi16(656));
            __m128i ones = _mm_sub_epi16(value, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
            tens = _mm_sub_epi16(tens, _mm_mullo_epi16(hundreds, _mm_set1_epi16(10)));
            __m128i first = _mm_add_epi16(_mm_or_si128(hundreds, _mm_slli_epi16(tens, 8)),
                                          _mm_set1_epi16('0' | '0' << 8));
            __m128i second = _mm_add_epi16(ones, _mm_set1_epi16('0' | ' ' << 8));
            store16(out, _mm_unpacklo_epi16(first, second));
            store16(out + 16, _mm_unpackhi_epi16(first, second));
        }
    }
};

// '0' to '9' and 'a' to 'f' for the nibbles 0 to 15 in each byte of n.
static __m128i hexChars(__m128i n)
{
    __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)),
                                    _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(n, _mm_add_epi8(letters, _mm_set1_epi8('0')));
}

// Four pixels, each moved to a 32-bit lane of its own so that its digits
// (each byte's nibbles interleaved) fill a 64-bit lane: an 8-byte store
// takes them with a space, or (4 channels) a 16-byte store with spaces.
template <int32_t Channels>
struct HexVector {
    static constexpr size_t kPixelBytes = Channels, kStep = 2 * Channels + 1, kGroup = 4;
    void format(char *out, const unsigned char *pixel) const
    {
        __m128i pixels;
        if constexpr (Channels == 2)
            pixels = _mm_unpacklo_epi16(load8(pixel), _mm_setzero_si128());
        else if constexpr (Channels == 3)
            pixels = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(pixel), load4(pixel + 3)),
                                        _mm_unpacklo_epi32(load4(pixel + 6), load4(pixel + 9)));
        else
            pixels = load16(pixel);
        // Past a pixel of 2 or 3 bytes, a high nibble of -16 in place of the
        // next byte's gives the digit '0' - 16, the token's space.
        __m128i spaced = _mm_set1_epi32(Channels < 4 ? 0xff << (8 * Channels) : 0);
        __m128i highs = _mm_and_si128(_mm_srli_epi16(pixels, 4), _mm_set1_epi8(0x0f));
        highs = _mm_or_si128(_mm_andnot_si128(spaced, highs), _mm_and_si128(spaced, _mm_set1_epi8(-16)));
        __m128i lows = _mm_and_si128(pixels, _mm_set1_epi8(0x0f));
        __m128i spaces = _mm_set1_epi8(' ');
        for (__m128i two : {hexChars(_mm_unpacklo_epi8(highs, lows)),
                            hexChars(_mm_unpackhi_epi8(highs, lows))}) {
            if constexpr (Channels < 4) {
                store8(out, two);
                store8High(out + kStep, two);
            } else {
                store16(out, _mm_unpacklo_epi64(two, spaces));
                store16(out + kStep, _mm_unpackhi_epi64(two, spaces));
            }
            out += 2 * kStep;
        }
    }
};
#endif

// The layouts of each path: the SSE2 one where the build has SSE2 (every
// x86-64 processor), and the portable one, which the tests take too.
#ifdef __SSE2__
constexpr bool kVector = true;
template <bool Vector, int32_t Precision>
using Dec = std::conditional_t<Vector, DecVector<Precision>, DecTable<Precision>>;
template <bool Vector, int32_t Channels>
using Hex = std::conditional_t<Vector, HexVector<Channels>, HexTable<Channels>>;
#else
constexpr bool kVector = false;
template <bool Vector, int32_t Precision>
using Dec = DecTable<Precision>;
template <bool Vector, int32_t Channels>
using Hex = HexTable<Channels>;
#endif

// One line per row; each sample in decimal with precision digits.
template <bool Vector = kVector>
static void writeTablePalDec(FILE *fout, const ImagePNG &image, int32_t precision,
                             char *block, const char *line_end = kLineEnd)
{
    if (precision == 1)
        writeRows(fout, image, block, Dec<Vector, 1>(), line_end);
    else if (precision == 2)
        writeRows(fout, image, block, Dec<Vector, 2>(), line_end);
    else if (precision == 3)
        writeRows(fout, image, block, Dec<Vector, 3>(), line_end);
}

// One line per row; each pixel as its channels bytes in hexadecimal.
template <bool Vector = kVector>
static void writeTableHex(FILE *fout, const ImagePNG &image, int32_t channels,
                          char *block, const char *line_end = kLineEnd)
{
    if (channels == 2)
        writeRows(fout, image, block, Hex<Vector, 2>(), line_end);
    else if (channels == 3)
        writeRows(fout, image, block, Hex<Vector, 3>(), line_end);
    else if (channels == 4)
        writeRows(fout, image, block, Hex<Vector, 4>(), line_end);
}

// Releases the pixel buffer of an image that loadPNG filled.  The buffer
// holds one byte per sample, and the colour type's bits give the samples
// of a pixel: one palette index, or grey or red, green and blue, and alpha.
static void releasePixels(ImagePNG &image)
{
    size_t samples = 1;
    if ((image.colortype & PNG_COLOR_MASK_PALETTE) == 0)
        samples = ((image.colortype & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1) +
                  ((image.colortype & PNG_COLOR_MASK_ALPHA) != 0 ? 1 : 0);
    deletePixels(image.pixdata, static_cast<size_t>(image.width) *
                                    static_cast<size_t>(image.height) * samples);
    image.pixdata = nullptr;
}

// Writes the table of image to filename.  Returns 0 when every byte of it
// reached the file and 1 after printing why otherwise.
static int saveTXT(const char *filename, const ImagePNG &image)
{
    FILE *fout = openFile(filename, "wb");
    if (fout == nullptr) {
        printCannotOpen(filename);
        return 1;
    }
    // On the heap: a small stack limit must not stop the writer.
    char *block = new (std::nothrow) char[kBlockSize + kBlockSlack];
    if (block == nullptr) {
        printCannotWrite(filename);
        fclose(fout);
        return 1;
    }

    int status = 0;
    switch (image.colortype) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        if (image.bitdepth <= 2)
            writeTablePalDec(fout, image, 1, block);
        else if (image.bitdepth == 4)
            writeTablePalDec(fout, image, 2, block);
        else if (image.bitdepth == 8)
            writeTablePalDec(fout, image, 3, block);
        else
            status = 1;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        writeTableHex(fout, image, 2, block);
        break;
    case PNG_COLOR_TYPE_RGB:
        writeTableHex(fout, image, 3, block);
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        writeTableHex(fout, image, 4, block);
        break;
    default:
        status = 1;
        break;
    }
    delete[] block;
    if (status != 0) {
        fprintf(stderr, "neznamy format obrazku\n");
        fclose(fout);
        return 1;
    }

    bool failed = ferror(fout) != 0;
    if (fclose(fout) != 0)
        failed = true;
    if (failed) {
        printCannotWrite(filename);
        return 1;
    }
    return 0;
}

// The fuzz target and the benchmark's floor define PIXTAB_NO_ENTRY_POINT
// to include this file and call loadPNG and saveTXT from their own main.
#ifndef PIXTAB_NO_ENTRY_POINT
// The run sequence: the argument check, the load, the table, the status.
static int run(int argc, char *argv[])
{
    if (argc != 2 && argc != 3) {
        printf("Pouziti: pixtab nazev-vstupniho-souboru.png "
               "[nazev-vystupniho-souboru.txt]\n"
               "Pokud neni specifikovan nazev vystupniho souboru, "
               "pouzije se 'vystup.txt'.\n");
        return 1;
    }
    const char *filename_png = argv[1];
    const char *filename_txt = argc == 3 ? argv[2] : "vystup.txt";
#ifdef SIGXFSZ
    // Past a file-size limit a write then fails like any other, and is
    // reported, instead of the signal ending the run without a word.
    signal(SIGXFSZ, SIG_IGN);
#endif

    ImagePNG image;
    if (loadPNG(filename_png, image) == 1) {
        fprintf(stderr, "chyba pri cteni obrazku\n");
        return 1;
    }
    int status = saveTXT(filename_txt, image);
    releasePixels(image);
    if (status == 1) {
        fprintf(stderr, "chyba pri zapisu tabulky\n");
        return 1;
    }
    return 0;
}

#ifdef _WIN32
// The arguments as UTF-8, in one block that lasts for the run; null when
// there is no memory for it.
static char **argumentsUTF8(int argc, wchar_t *wargv[])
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

int wmain(int argc, wchar_t *wargv[])
{
    char **argv = argumentsUTF8(argc, wargv);
    return argv == nullptr ? 1 : run(argc, argv);
}
#else
int main(int argc, char *argv[])
{
    return run(argc, argv);
}
#endif
#endif
