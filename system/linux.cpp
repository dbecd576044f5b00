// The memory budget and the pixel buffer on Linux.
//
// Linux grants memory when it is first touched, not when it is allocated:
// an allocation larger than what the machine or a container can give
// succeeds, and the process is killed by the OOM killer, without a word,
// while the rows fill it.  So the limits are read before allocating, and
// the buffer is written through at once (newPixels).

#include "system.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

static uint64_t leastOf(uint64_t a, uint64_t b) { return a < b ? a : b; }

// a less b, or 0 when b is more.
static uint64_t lessOrZero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// An amount that a source may not know (kUnbounded), as 0 when it does not.
static uint64_t knownOrZero(uint64_t bytes) { return bytes == kUnbounded ? 0 : bytes; }

// The numbers after each of the count keys at the start of a line of the
// file at path, read in one pass, into values: in bytes when the line ends
// in "kB" ("MemAvailable:   123 kB" in /proc/meminfo, "anon 4096" in a
// cgroup's memory.stat; the empty key takes the first line), kUnbounded
// for a key that no line has; count is at most 32.  False, with every
// value kUnbounded, when the file cannot be read.
static bool numbersAfter(const char *path, const char *const keys[], uint64_t values[],
                         size_t count)
{
    for (size_t k = 0; k < count; k++)
        values[k] = kUnbounded;
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return false;
    // The first line with a key counts; a bit of found is set for each.
    unsigned long found = 0, all = (1ul << count) - 1;
    char line[256];
    while (found != all && fgets(line, sizeof line, file) != nullptr) {
        for (size_t k = 0; k < count; k++) {
            size_t keylength = strlen(keys[k]);
            if ((found & (1ul << k)) != 0 || strncmp(line, keys[k], keylength) != 0)
                continue;
            found |= 1ul << k;
            char *end = nullptr;
            unsigned long long number = strtoull(line + keylength, &end, 10);
            if (end == line + keylength)
                break;
            while (*end == ' ')
                end++;
            bool kilobytes = strncmp(end, "kB", 2) == 0;
            if (!kilobytes || number <= UINT64_MAX / 1024)
                values[k] = kilobytes ? number * 1024 : number;
            break;
        }
    }
    fclose(file);
    return true;
}

// The number after key alone, as numbersAfter reads it.
static uint64_t numberAfter(const char *path, const char *key)
{
    uint64_t value;
    numbersAfter(path, &key, &value, 1);
    return value;
}

// An amount that a cgroup file gives as its limit, kUnbounded for a value
// near 2^63 (cgroup v1's "no limit").
static uint64_t asLimit(uint64_t bytes)
{
    return bytes >= (uint64_t(1) << 62) ? kUnbounded : bytes;
}

// A cgroup's memory limit as its file at path says, or kUnbounded when it
// says "max" (cgroup v2), "no limit" (v1) or cannot be read.
static uint64_t limitIn(const char *path) { return asLimit(numberAfter(path, "")); }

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

// One memory cgroup of the process: in the cgroup v2 hierarchy, or in the
// cgroup v1 hierarchy with the memory controller.
struct MemoryHierarchy {
    bool v2;
    const char *cgroup;  // its path in the hierarchy, as /proc/self/cgroup gives it
    char dir[4096];      // where it can be seen: the mount point and the path below it
    size_t toplength;    // the mount point's length in dir, 0 while none shows it
};

// Looks in the mount table at mountinfo_path, in one pass, for where each
// of the count hierarchies can be seen, and stores it in their dir and
// toplength.  A mount shows a cgroup when its root lies above the cgroup;
// of the mounts that show one, the last in the table wins, as a mount
// covers an earlier one on the same point.
static void findCgroupDirectories(const char *mountinfo_path, MemoryHierarchy hierarchies[],
                                  size_t count)
{
    FILE *mountinfo = fopen(mountinfo_path, "re");
    if (mountinfo == nullptr)
        return;
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, mountinfo) != -1) {
        // Only the lines of cgroup mounts are split and unescaped.
        if (strstr(line, " - cgroup") == nullptr)
            continue;
        // id parent major:minor root mount-point options [optional...] -
        // type source super-options
        char *fields[16] = {};
        size_t fieldcount = 0;
        char *save = nullptr;
        for (char *field = strtok_r(line, " \n", &save); field != nullptr && fieldcount < 16;
             field = strtok_r(nullptr, " \n", &save))
            fields[fieldcount++] = field;
        size_t dash = 6;
        while (dash < fieldcount && strcmp(fields[dash], "-") != 0)
            dash++;
        if (dash + 1 >= fieldcount)
            continue;
        const char *type = fields[dash + 1];
        const char *options = dash + 3 < fieldcount ? fields[dash + 3] : "";
        bool v2 = strcmp(type, "cgroup2") == 0;
        if (!v2 && (strcmp(type, "cgroup") != 0 || !listHas(options, "memory")))
            continue;
        char *root = fields[3];
        char *mountpoint = fields[4];
        unescapeMountField(root);
        unescapeMountField(mountpoint);
        for (size_t h = 0; h < count; h++) {
            MemoryHierarchy &hierarchy = hierarchies[h];
            if (hierarchy.v2 != v2)
                continue;
            // The mount shows the hierarchy from root down; the cgroup lies
            // below it, or this mount does not show it.
            const char *cgroup = hierarchy.cgroup;
            size_t rootlength = strcmp(root, "/") == 0 ? 0 : strlen(root);
            if (strncmp(cgroup, root, rootlength) != 0 ||
                (cgroup[rootlength] != '/' && cgroup[rootlength] != '\0'))
                continue;
            const char *below = cgroup + rootlength;
            if (strcmp(below, "/") == 0)
                below = "";
            int length = snprintf(hierarchy.dir, sizeof hierarchy.dir, "%s%s", mountpoint, below);
            if (length < 0 || static_cast<size_t>(length) >= sizeof hierarchy.dir - 64) {
                hierarchy.toplength = 0;
                continue;
            }
            hierarchy.toplength = strlen(mountpoint);
        }
    }
    free(line);
    fclose(mountinfo);
}

// The least memory that the limits of one memory cgroup hierarchy leave
// for the process: for its own cgroup and each above it, up to the top of
// the hierarchy that it can see, the limit less what the cgroup holds
// that cannot be reclaimed (anonymous and shared memory; page cache the
// kernel reclaims before it kills).  When memory.stat cannot be read (its
// mode, a security module), what the cgroup holds is its whole usage,
// page cache included: a cgroup that looks empty lets the kernel kill a
// neighbour that holds the memory.
//
// A container with a cgroup namespace of its own sees its own cgroup as
// the top, and a limit set above it (a pod's) cannot be walked to.  On
// cgroup v1 the kernel states the least limit of the cgroup and all above
// it in the cgroup's memory.stat, as hierarchical_memory_limit, so that
// counts too; cgroup v2 states it nowhere.
static uint64_t hierarchyBudget(MemoryHierarchy &hierarchy)
{
    const char *limitfile = hierarchy.v2 ? "memory.max" : "memory.limit_in_bytes";
    const char *usagefile = hierarchy.v2 ? "memory.current" : "memory.usage_in_bytes";
    const char *const v1keys[] = {"total_rss ", "total_shmem ", "hierarchical_memory_limit "};
    const char *const v2keys[] = {"anon ", "shmem "};
    uint64_t budget = kUnbounded;
    char *dir = hierarchy.dir;
    // dir is the top and what lies below it: each level up drops the last
    // "/name" until dir is the top again.
    for (;;) {
        char file[sizeof hierarchy.dir + 64];
        snprintf(file, sizeof file, "%s/%s", dir, limitfile);
        uint64_t limit = limitIn(file);
        uint64_t stat[3];
        snprintf(file, sizeof file, "%s/memory.stat", dir);
        bool readable = hierarchy.v2 ? numbersAfter(file, v2keys, stat, 2)
                                     : numbersAfter(file, v1keys, stat, 3);
        if (!hierarchy.v2)
            limit = leastOf(limit, asLimit(stat[2]));
        if (limit != kUnbounded) {
            uint64_t held = knownOrZero(stat[0]) + knownOrZero(stat[1]);
            if (!readable) {
                snprintf(file, sizeof file, "%s/%s", dir, usagefile);
                held = knownOrZero(numberAfter(file, ""));
            }
            budget = leastOf(budget, lessOrZero(limit, held));
        }
        if (strlen(dir) <= hierarchy.toplength)
            break;
        *strrchr(dir, '/') = '\0';
    }
    return budget;
}

// The least memory that the limits of the memory cgroups of this process
// leave for it, as hierarchyBudget finds it in each hierarchy that shows
// them.  cgroup_path and mountinfo_path are /proc/self/cgroup and
// /proc/self/mountinfo, or a test's copies of them; each is read once.
// kUnbounded when no cgroup sets a limit or none can be read.
static uint64_t cgroupBudget(const char *cgroup_path, const char *mountinfo_path)
{
    FILE *cgroups = fopen(cgroup_path, "re");
    if (cgroups == nullptr)
        return kUnbounded;
    // The whole file, up to a NUL it does not have.
    char *text = nullptr;
    size_t capacity = 0;
    bool read = getdelim(&text, &capacity, '\0', cgroups) != -1;
    fclose(cgroups);
    // At most the v2 hierarchy and v1's memory hierarchy.
    MemoryHierarchy hierarchies[2];
    size_t count = 0;
    char *save = nullptr;
    // Each line is hierarchy-id:controllers:path; cgroup v2's is 0::path,
    // v1's memory hierarchy lists memory among its controllers.
    for (char *line = read ? strtok_r(text, "\n", &save) : nullptr; line != nullptr && count < 2;
         line = strtok_r(nullptr, "\n", &save)) {
        char *controllers = strchr(line, ':');
        char *path = controllers != nullptr ? strchr(controllers + 1, ':') : nullptr;
        if (path == nullptr)
            continue;
        *controllers++ = '\0';
        *path++ = '\0';
        bool v2 = strcmp(line, "0") == 0 && *controllers == '\0';
        if (!v2 && !listHas(controllers, "memory"))
            continue;
        hierarchies[count].v2 = v2;
        hierarchies[count].cgroup = path;
        hierarchies[count].toplength = 0;
        count++;
    }
    uint64_t budget = kUnbounded;
    if (count > 0)
        findCgroupDirectories(mountinfo_path, hierarchies, count);
    for (size_t h = 0; h < count; h++)
        if (hierarchies[h].toplength != 0)
            budget = leastOf(budget, hierarchyBudget(hierarchies[h]));
    free(text);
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
    uint64_t budget = physicalMemory();
    const char *const meminfokeys[] = {"MemAvailable:", "SwapFree:"};
    uint64_t meminfo[2];
    numbersAfter("/proc/meminfo", meminfokeys, meminfo, 2);
    if (meminfo[0] != kUnbounded)
        budget = leastOf(budget, meminfo[0] + knownOrZero(meminfo[1]));
    budget = leastOf(budget, cgroupBudget("/proc/self/cgroup", "/proc/self/mountinfo"));
    const char *const statuskeys[] = {"VmSize:", "VmData:"};
    uint64_t status[2];
    numbersAfter("/proc/self/status", statuskeys, status, 2);
    budget = leastOf(budget, rlimitLeft(RLIMIT_AS, status[0]));
    budget = leastOf(budget, rlimitLeft(RLIMIT_DATA, status[1]));
    return budget;
}

// Large pixel buffers start on a 2 MiB boundary, the size of a huge page.
// Linux is asked to back them with transparent huge pages: filling the
// buffer then takes one page fault per 2 MiB instead of one per 4 KiB,
// which is a third of a large image's run time in 4 KiB pages.  Smaller
// buffers, and every buffer elsewhere, are allocated plainly.
constexpr size_t kHugePage = size_t(2) << 20;

// Writes a byte in each page of the bytes at pixels, so that Linux grants
// them all now.  Granted as the rows fill them, they were charged to a
// cgroup a little at a time: a second run started meanwhile saw room that
// was taken, and the kernel killed one of the two, often the first, with
// its table half written.  Granted here, memory that the kernel will not
// give ends the run before any row is read or the table is opened, and a
// run started later sees the whole buffer held.  On huge pages this is
// one fault per 2 MiB, which the rows would have taken anyway.
// (madvise(MADV_POPULATE_WRITE) is no better: under a cgroup's limit the
// kernel kills there too.)
static void grantPages(unsigned char *pixels, size_t bytes)
{
    long pagesize = sysconf(_SC_PAGESIZE);
    size_t step = pagesize > 0 ? static_cast<size_t>(pagesize) : 4096;
    volatile unsigned char *page = pixels;
    for (size_t at = 0; at < bytes; at += step)
        page[at] = 0;
}

unsigned char *newPixels(size_t bytes)
{
    unsigned char *pixels;
    if (bytes < kHugePage) {
        pixels = new (std::nothrow) unsigned char[bytes];
    } else {
        pixels = new (std::align_val_t(kHugePage), std::nothrow) unsigned char[bytes];
        // Only advice: without it the buffer works as well, on small pages.
        if (pixels != nullptr)
            madvise(pixels, bytes, MADV_HUGEPAGE);
    }
    if (pixels != nullptr)
        grantPages(pixels, bytes);
    return pixels;
}

void deletePixels(unsigned char *pixels, size_t bytes)
{
    if (bytes < kHugePage)
        delete[] pixels;
    else
        ::operator delete[](pixels, std::align_val_t(kHugePage));
}
