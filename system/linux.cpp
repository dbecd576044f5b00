// The memory budget and the pixel buffer on Linux.
//
// Linux grants memory when it is first touched, not when it is allocated:
// an allocation larger than what the machine or a container can give
// succeeds, and the process is killed by the OOM killer, without a word,
// while the rows fill it.  So the limits are read before allocating.

#include "system.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <new>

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

// The least of physical memory, the memory available now (free and
// reclaimable memory and free swap), the limits of the process's memory
// cgroups and its limits on address space and data.
uint64_t memoryBudget()
{
    uint64_t physical = physicalMemory();
    uint64_t budget = physical != 0 ? physical : kUnbounded;
    uint64_t available = numberAfter("/proc/meminfo", "MemAvailable:");
    uint64_t swap = numberAfter("/proc/meminfo", "SwapFree:");
    if (available != kUnbounded)
        budget = leastOf(budget, available + knownOrZero(swap));
    budget = leastOf(budget, cgroupBudget("/proc/self/cgroup", "/proc/self/mountinfo"));
    budget = leastOf(budget, rlimitLeft(RLIMIT_AS, numberAfter("/proc/self/status", "VmSize:")));
    budget = leastOf(budget, rlimitLeft(RLIMIT_DATA, numberAfter("/proc/self/status", "VmData:")));
    return budget;
}

// Large pixel buffers start on a 2 MiB boundary, the size of a huge page.
// Linux is asked to back them with transparent huge pages: filling the
// buffer then takes one page fault per 2 MiB instead of one per 4 KiB,
// which is a third of a large image's run time in 4 KiB pages.  Smaller
// buffers, and every buffer elsewhere, are allocated plainly.
constexpr size_t kHugePage = size_t(2) << 20;

unsigned char *newPixels(size_t bytes)
{
    if (bytes < kHugePage)
        return new (std::nothrow) unsigned char[bytes];
    unsigned char *pixels =
        new (std::align_val_t(kHugePage), std::nothrow) unsigned char[bytes];
    // Only advice: without it the buffer works as well, on small pages.
    if (pixels != nullptr)
        madvise(pixels, bytes, MADV_HUGEPAGE);
    return pixels;
}

void deletePixels(unsigned char *pixels, size_t bytes)
{
    if (bytes < kHugePage)
        delete[] pixels;
    else
        ::operator delete[](pixels, std::align_val_t(kHugePage));
}
