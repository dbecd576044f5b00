// The memory budget's reading of the system's files, on fixture copies of
// /proc/self/cgroup, /proc/self/mountinfo and the cgroup hierarchies they
// point to: cgroup v1 and v2, containers that see only their own part of
// a hierarchy, limits above the process's own cgroup and mount points
// with escaped characters.  The Linux memory code is compiled in, so these
// are the program's own functions.
#include "../system/linux.cpp"

#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace pixtab_test;

namespace {

// Every "@" in text replaced by dir.
std::string placed(const std::string &text, const std::string &dir)
{
    std::string out;
    for (char c : text)
        out += c == '@' ? dir : std::string(1, c);
    return out;
}

struct HierarchyCase {
    const char *name;
    std::string cgroup;     // /proc/self/cgroup
    std::string mountinfo;  // /proc/self/mountinfo, "@" for the fixture's directory
    std::vector<std::pair<std::string, std::string>> files;  // path below "@", contents
    uint64_t budget;
};

void PrintTo(const HierarchyCase &c, std::ostream *os) { *os << c.name; }

const std::string kV2Mount = "42 32 0:39 / @/v2 rw,relatime shared:5 - cgroup2 cgroup2 rw\n";
const std::string kV1Mounts =
    "33 32 0:30 /docker/abc @/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 /docker/abc @/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr uint64_t kMiB = uint64_t(1) << 20;

class CgroupHierarchy : public testing::TestWithParam<HierarchyCase> {};

TEST_P(CgroupHierarchy, GivesTheLeastMemoryLeft)
{
    const HierarchyCase &c = GetParam();
    TempDir dir;
    for (const auto &file : c.files) {
        const std::string path = dir / file.first;
        std::filesystem::create_directories(std::filesystem::u8path(path).parent_path());
        writeFile(path, file.second);
    }
    writeFile(dir / "cgroup", c.cgroup);
    writeFile(dir / "mountinfo", placed(c.mountinfo, dir.path()));
    EXPECT_EQ(cgroupBudget((dir / "cgroup").c_str(), (dir / "mountinfo").c_str()), c.budget);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CgroupHierarchy,
    testing::Values(
        // cgroup v2: the limit less anonymous and shared memory; page
        // cache ("file") is reclaimable and not subtracted.
        HierarchyCase{"v2_own_limit", "0::/app\n", kV2Mount,
                      {{"v2/memory.max", "max\n"},
                       {"v2/app/memory.max", "268435456\n"},
                       {"v2/app/memory.stat", "anon 1048576\nanon_thp 0\nfile 9000000\nshmem 4096\n"}},
                      268435456 - 1048576 - 4096},
        // A parent's lower limit holds for everything below it.
        HierarchyCase{"v2_parent_lower", "0::/a/b\n", kV2Mount,
                      {{"v2/a/memory.max", "100000000\n"}, {"v2/a/b/memory.max", "max\n"}},
                      100000000},
        HierarchyCase{"v2_child_lower", "0::/a/b\n", kV2Mount,
                      {{"v2/a/memory.max", "100000000\n"}, {"v2/a/b/memory.max", "5000000\n"}},
                      5000000},
        // In a cgroup namespace the process's own cgroup is the root that
        // it sees, and its limit sits at the mount point.
        HierarchyCase{"v2_namespace_root", "0::/\n", kV2Mount,
                      {{"v2/memory.max", "50000000\n"}}, 50000000},
        // A mount that shows the hierarchy from the container's cgroup down.
        HierarchyCase{"v2_mount_of_a_subtree", "0::/docker/x/sub\n",
                      "42 32 0:39 /docker/x @/v2 rw - cgroup2 cgroup2 rw\n",
                      {{"v2/memory.max", "70000000\n"}, {"v2/sub/memory.max", "max\n"}},
                      70000000},
        // cgroup v1 in a container: only the memory hierarchy counts (not a
        // file of the same name under another controller), v1's own
        // statistics names are read, and the v2 line of a hybrid system,
        // without a memory controller, adds nothing.
        HierarchyCase{"v1_container", "12:memory:/docker/abc\n11:cpu:/docker/abc\n0::/\n",
                      kV1Mounts + kV2Mount,
                      {{"memory/memory.limit_in_bytes", "100663296\n"},
                       {"memory/memory.stat",
                        "cache 4000\nrss 2000\ntotal_cache 50000000\ntotal_rss 2000000\n"
                        "total_rss_huge 0\ntotal_shmem 1000\n"},
                       {"cpu/memory.limit_in_bytes", "1000\n"},
                       {"v2/memory.stat", "anon 999999999\n"}},
                      100663296 - 2000000 - 1000},
        // v1 says "no limit" with a number near 2^63.
        HierarchyCase{"v1_no_limit", "4:memory:/docker/abc\n", kV1Mounts,
                      {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}}, kUnbounded},
        HierarchyCase{"v1_controllers_listed_together", "4:cpu,memory:/\n",
                      "36 32 0:33 / @/cm rw - cgroup cgroup rw,cpu,memory\n",
                      {{"cm/memory.limit_in_bytes", "300000000\n"}}, 300000000},
        // mountinfo writes a space in a path as \040.
        HierarchyCase{"escaped_mount_point", "0::/\n",
                      "42 32 0:39 / @/with\\040space rw - cgroup2 cgroup2 rw\n",
                      {{"with space/memory.max", "123456789\n"}}, 123456789},
        // More held than the limit leaves nothing, rather than wrapping.
        HierarchyCase{"held_beyond_limit", "0::/\n", kV2Mount,
                      {{"v2/memory.max", "1000000\n"}, {"v2/memory.stat", "anon 2000000\n"}}, 0},
        // A cgroup outside what the mount shows, or no limit files at all,
        // imposes nothing.
        HierarchyCase{"cgroup_outside_the_mount", "4:memory:/elsewhere\n", kV1Mounts,
                      {{"memory/memory.limit_in_bytes", "1000\n"}}, kUnbounded},
        // A container with a cgroup namespace of its own sees its cgroup as
        // the top (its memory hierarchy mounted afresh, or only its own
        // part of it mounted); a parent's limit shows only as cgroup v1's
        // hierarchical_memory_limit, less what the cgroup itself holds.
        HierarchyCase{"v1_namespace_parent_limit_in_stat", "4:memory:/\n",
                      "35 31 0:32 / @/memory rw - cgroup memory rw,memory\n",
                      {{"memory/memory.limit_in_bytes", "9223372036854771712\n"},
                       {"memory/memory.stat",
                        "total_cache 9000000\ntotal_rss 1000000\ntotal_shmem 4096\n"
                        "hierarchical_memory_limit 104857600\n"}},
                      104857600 - 1000000 - 4096},
        HierarchyCase{"v1_own_cgroup_mounted_parent_limit_in_stat", "12:memory:/docker/abc\n",
                      kV1Mounts,
                      {{"memory/memory.limit_in_bytes", "9223372036854771712\n"},
                       {"memory/memory.stat",
                        "total_rss 2000000\nhierarchical_memory_limit 200000000\n"}},
                      200000000 - 2000000},
        // Its own lower limit still counts, and so does "no limit" there.
        HierarchyCase{"v1_own_limit_below_hierarchical", "4:memory:/\n",
                      "35 31 0:32 / @/memory rw - cgroup memory rw,memory\n",
                      {{"memory/memory.limit_in_bytes", "50000000\n"},
                       {"memory/memory.stat", "hierarchical_memory_limit 104857600\n"}},
                      50000000},
        HierarchyCase{"v1_hierarchical_no_limit", "4:memory:/\n",
                      "35 31 0:32 / @/memory rw - cgroup memory rw,memory\n",
                      {{"memory/memory.limit_in_bytes", "9223372036854771712\n"},
                       {"memory/memory.stat", "hierarchical_memory_limit 9223372036854771712\n"}},
                      kUnbounded},
        // A memory.stat that cannot be read (missing here; mode 000 to an
        // ordinary user) counts the cgroup's whole usage, page cache
        // included, rather than nothing.
        HierarchyCase{"v2_stat_unreadable_usage_counts", "0::/app\n", kV2Mount,
                      {{"v2/app/memory.max", "100000000\n"},
                       {"v2/app/memory.current", "30000000\n"}},
                      70000000},
        HierarchyCase{"v1_stat_unreadable_usage_counts", "4:memory:/docker/abc\n", kV1Mounts,
                      {{"memory/memory.limit_in_bytes", "100000000\n"},
                       {"memory/memory.usage_in_bytes", "60000000\n"}},
                      40000000},
        // A later mount on the same point covers the earlier one, so the
        // last mount that shows the hierarchy counts.  (A fixture cannot
        // hold two contents at one path, so the covered mount's point is
        // a directory of its own.)
        HierarchyCase{"covered_mount_last_wins", "0::/\n",
                      "41 31 0:38 / @/covered rw - cgroup2 cgroup2 rw\n"
                      "50 32 0:21 / @/unrelated rw - tmpfs tmpfs rw\n" + kV2Mount,
                      {{"covered/memory.max", "1000\n"}, {"v2/memory.max", "50000000\n"}},
                      50000000},
        // One pass over the mount table finds both hierarchies of a hybrid
        // system, whichever comes first, and the lower limit counts.
        HierarchyCase{"hybrid_both_limits", "4:memory:/docker/abc\n0::/app\n",
                      kV2Mount + kV1Mounts,
                      {{"memory/memory.limit_in_bytes", "90000000\n"},
                       {"v2/app/memory.max", "80000000\n"}},
                      80000000},
        HierarchyCase{"no_limit_files", "0::/app\n", kV2Mount, {}, kUnbounded},
        HierarchyCase{"no_memory_hierarchy", "3:cpu:/\n", kV1Mounts, {}, kUnbounded},
        HierarchyCase{"unreadable_limit", "0::/\n", kV2Mount,
                      {{"v2/memory.max", "garbage\n"}}, kUnbounded}),
    [](const testing::TestParamInfo<HierarchyCase> &instance) {
        return std::string(instance.param.name);
    });

TEST(ProcFiles, MissingFilesImposeNothing)
{
    TempDir dir;
    writeFile(dir / "cgroup", "0::/\n");
    EXPECT_EQ(cgroupBudget((dir / "none").c_str(), (dir / "none").c_str()), kUnbounded);
    EXPECT_EQ(cgroupBudget((dir / "cgroup").c_str(), (dir / "none").c_str()), kUnbounded);
}

// /proc/meminfo's lines, in kB, and a cgroup's memory.stat, in bytes.
TEST(ProcFiles, NumbersAreReadInBytes)
{
    TempDir dir;
    writeFile(dir / "meminfo", "MemTotal:       24683612 kB\nMemFree:  1 kB\n"
                               "MemAvailable:   23341060 kB\nSwapFree:              0 kB\n");
    writeFile(dir / "stat", "anon_thp 7\nanon 4096\n");
    const std::string meminfo = dir / "meminfo", stat = dir / "stat";
    EXPECT_EQ(numberAfter(meminfo.c_str(), "MemAvailable:"), uint64_t(23341060) * 1024);
    EXPECT_EQ(numberAfter(meminfo.c_str(), "SwapFree:"), 0u);
    EXPECT_EQ(numberAfter(meminfo.c_str(), "Committed_AS:"), kUnbounded);
    EXPECT_EQ(numberAfter(stat.c_str(), "anon "), 4096u);
    EXPECT_EQ(numberAfter((dir / "none").c_str(), "anon "), kUnbounded);

    // Several keys in one pass, in any order; a missing key or file gives
    // kUnbounded, and only a missing file gives false.
    const char *const keys[] = {"SwapFree:", "Committed_AS:", "MemAvailable:"};
    uint64_t values[3] = {};
    EXPECT_TRUE(numbersAfter(meminfo.c_str(), keys, values, 3));
    EXPECT_EQ(values[0], 0u);
    EXPECT_EQ(values[1], kUnbounded);
    EXPECT_EQ(values[2], uint64_t(23341060) * 1024);
    EXPECT_FALSE(numbersAfter((dir / "none").c_str(), keys, values, 3));
    EXPECT_EQ(values[0], kUnbounded);
    EXPECT_EQ(values[2], kUnbounded);
}

// The budget is never more than the physical memory.  (The memory
// available and what a cgroup holds change from one reading to the next,
// so they are not compared here; the cgroup tests in limits_test.cpp show
// them at work.)
TEST(MemoryBudget, IsAtMostThePhysicalMemory)
{
    const uint64_t budget = memoryBudget();
    EXPECT_LE(budget, physicalMemory());
    EXPECT_GT(budget, 16 * kMiB) << "a machine that runs the tests has more";
}

}  // namespace
