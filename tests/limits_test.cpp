// Sizes up to what the format allows, every claim that cannot be met
// ("obrazek je prilis velky"), and the limits of the environment pixtab
// runs in: a full device and a file-size limit (every "nelze zapsat"), a
// small stack and a reader that goes away.

#include "messages.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace pixtab_test;

namespace {

// The largest width and height a PNG header can give.
constexpr uint32_t kMaxSide = 0x7fffffff;

// Why the tests of the memory that Linux grants cannot run: a program
// built with the portable memory code (PIXTAB_PORTABLE) reads neither
// cgroups nor /proc, so the kernel ends it where Linux's code refuses.
#ifdef PIXTAB_PORTABLE_MEMORY
const char *const kNoLinuxBudget = "the program is built with the portable memory code";
#else
const char *const kNoLinuxBudget = nullptr;
#endif

// ------------------------------------------------------------ large and valid

// Images wider or taller than a million pixels, whose samples repeat with
// a short period so that their files stay a few kilobytes.
struct LargeCase {
    const char *name;
    int colorType;
    int bitDepth;
    uint32_t width;
    uint32_t height;
};

void PrintTo(const LargeCase &c, std::ostream *os) { *os << c.name; }

class LargeImage : public testing::TestWithParam<LargeCase> {};

TEST_P(LargeImage, ConvertsExactly)
{
    const LargeCase &c = GetParam();
    const size_t count = size_t(c.width) * c.height * channelsOf(c.colorType);
    std::vector<uint16_t> samples(count);
    const unsigned values = 1u << c.bitDepth;
    for (size_t i = 0; i < count; i++)
        samples[i] = static_cast<uint16_t>((i * 7 + i / 251) % values);
    const PngSpec picture = pictureOf(c.colorType, c.bitDepth, c.width, c.height, samples);
    const std::string png = encodePng(picture);
    ASSERT_LT(png.size(), size_t(64) << 10) << "the fixture should compress well";
    expectConverts(png, expectedTable(picture));
}

INSTANTIATE_TEST_SUITE_P(
    OverAMillion, LargeImage,
    testing::Values(LargeCase{"grey8_1500000x1", 0, 8, 1500000, 1},
                    LargeCase{"grey1_1x1200000", 0, 1, 1, 1200000},
                    LargeCase{"rgb8_1100000x2", 2, 8, 1100000, 2}),
    [](const testing::TestParamInfo<LargeCase> &instance) {
        return std::string(instance.param.name);
    });

// A valid image of nothing but zeros, whose data deflate packs as tightly as
// it can, converts: the bound on what a file can hold must not refuse it.
TEST(CompressionBound, HighlyCompressibleImageConverts)
{
    const uint32_t width = 1024, height = 1024;  // RGBA, 16 bits: 8 MiB
    const std::string raw(size_t(height) * (width * 8 + 1), '\0');
    const std::string png = pngOfChunks(ihdrData(width, height, 16, 6), zlibCompress(raw));
    ASSERT_GT(raw.size(), 1000 * png.size()) << "the fixture should be near 1032:1";

    std::string row;
    for (uint32_t x = 0; x < width; x++)
        row += "00000000 ";
    row += '\n';
    std::string table;
    for (uint32_t y = 0; y < height; y++)
        table += row;
    expectConverts(png, table);
}

// ------------------------------------------------------------ claims refused

// Signature, IHDR, an IDAT of zeros and IEND, size bytes in all.
std::string fileOfSize(const std::string &ihdr, size_t size)
{
    const size_t framing = pngOfChunks(ihdr, "").size();
    return pngOfChunks(ihdr, std::string(size - framing, '\0'));
}

// A file of 200 bytes with one row of 8-bit grey that holds 1032 bytes of
// rows (filter byte included) per byte of file, the most deflate can pack
// into it, and extra bytes more.
std::string pastCompressionBound(uint32_t extra)
{
    const size_t size = 200;
    return fileOfSize(ihdrData(uint32_t(1032 * size - 1 + extra), 1, 8, 0), size);
}

// Every header that claims more than the file or the memory can hold, and
// so ends in "obrazek je prilis velky".  Claims beyond the file or any
// memory are refused from the header alone, before anything is allocated
// for the image, so a cap of 64 MiB on the address space does not change
// the outcome: a loader that allocated or cleared by the claim first would
// die or fail with other messages under it.  Where the cap cannot be set
// (Windows, AddressSanitizer, memcheck) they are refused all the same, and
// only the proof that nothing was allocated first is missing.  One claim
// fits the file and the machine but not the capped address space: its
// allocation fails, and that is reported like any image too large; it
// needs the cap.
struct TooLargeCase {
    const char *name;
    std::string png;
    bool needsCap = false;
};

void PrintTo(const TooLargeCase &c, std::ostream *os) { *os << c.name; }

std::vector<TooLargeCase> tooLargeCases()
{
    // A little valid image data, so that libpng reads up to the first IDAT
    // and the program sees the size: with IEND right after IHDR libpng
    // stops first, with "IEND: out of place".
    std::string greyRows;
    for (int y = 0; y < 3; y++) {
        greyRows += '\0';
        for (int x = 0; x < 4; x++)
            greyRows += static_cast<char>(x * 16 + y);
    }
    const std::string idat = zlibCompress(greyRows);
    const std::string zeros = zlibCompress(std::string(16, '\0'));
    return {
        // More pixels than any address space holds, in a file of 100 bytes.
        {"rgba16_max_by_max", fileOfSize(ihdrData(kMaxSide, kMaxSide, 16, 6), 100)},
        {"grey1_max_by_max_adam7", fileOfSize(ihdrData(kMaxSide, kMaxSide, 1, 0, 0, 0, 1), 100)},
        // libpng's own row buffers would be 17 GB and more.
        {"rgba16_max_by_1", fileOfSize(ihdrData(kMaxSide, 1, 16, 6), 100)},
        // 2 GiB of rows, one byte each.
        {"grey8_1_by_max", fileOfSize(ihdrData(1, kMaxSide, 8, 0), 100)},
        {"grey1_1_by_max", fileOfSize(ihdrData(1, kMaxSide, 1, 0), 100)},
        // A million pixels a side (4 TB of RGBA), with a little image data.
        {"rgba8_1000000x1000000", pngOfChunks(ihdrData(1000000, 1000000, 8, 6), zeros)},
        {"rgba16_1000000x1000000", pngOfChunks(ihdrData(1000000, 1000000, 16, 6), idat)},
        {"grey1_1000000x1000000", pngOfChunks(ihdrData(1000000, 1000000, 1, 0), idat)},
        {"rgba8_1000000x1000000_adam7",
         pngOfChunks(ihdrData(1000000, 1000000, 8, 6, 0, 0, 1), idat)},
        {"rgba8_100000x100000",  // 40 GB
         pngOfChunks(ihdrData(100000, 100000, 8, 6), zlibCompress(std::string(64, '\0')))},
        // Rows that a short file cannot hold.
        {"grey8_1000001x1_in_a_short_file", pngOfChunks(ihdrData(1000001, 1, 8, 0), idat)},
        {"one_byte_past_the_compression_bound", pastCompressionBound(1)},
        // 100 MB of pixels in a file of 100 KiB, which could hold 105 MB.
        {"allocation_fails_under_the_cap",
         fileOfSize(ihdrData(10000, 10000, 8, 0), 100 << 10), true},
    };
}

class TooLarge : public testing::TestWithParam<TooLargeCase> {};

TEST_P(TooLarge, IsRefusedBeforeAllocating)
{
    const TooLargeCase &c = GetParam();
    RunLimits limits;
    limits.addressSpace = size_t(64) << 20;
    if (const char *obstacle = limitsObstacle(limits)) {
        if (c.needsCap)
            GTEST_SKIP() << obstacle;
        limits = RunLimits();
    }
    expectFails(c.png, kTooLarge + kReadFailed, limits);
}

INSTANTIATE_TEST_SUITE_P(Headers, TooLarge, testing::ValuesIn(tooLargeCases()),
                         [](const testing::TestParamInfo<TooLargeCase> &instance) {
                             return std::string(instance.param.name);
                         });

// At the compression bound the header is believed, and libpng finds the
// data missing; one byte past it, the header is refused (above).
TEST(CompressionBound, HeaderAtTheBoundIsBelieved)
{
    expectFails(pastCompressionBound(0), libpngError("IDAT: unknown compression method"));
}

// Input from a pipe, whose size says nothing about the image: a valid image
// converts, and a claim beyond any memory is refused all the same.
TEST(PipeInput, ConvertsOrRefusesByMemoryAlone)
{
    if (const char *obstacle = fifoObstacle())
        GTEST_SKIP() << obstacle;
    const PngSpec picture = patternImage(2, 8, 40, 20, false, 9);
    struct Row {
        const char *name;
        std::string png;  // small enough for the pipe's buffer
        int status;
        std::string err;
    };
    const Row rows[] = {
        {"valid", encodePng(picture), 0, ""},
        {"rgba16_max_by_max", fileOfSize(ihdrData(kMaxSide, kMaxSide, 16, 6), 100), 1,
         kTooLarge + kReadFailed},
    };
    for (const Row &row : rows) {
        TempDir dir;
        makeFifo(dir / "in.png");
        // Opening the pipe waits for pixtab to open it for reading.
        std::thread feeder([&] { writeFile(dir / "in.png", row.png); });
        RunResult run = runProgram({PIXTAB_BINARY, "in.png", "out.txt"}, dir.path());
        feeder.join();
        ASSERT_TRUE(run.exited) << row.name << ": " << describe(run);
        EXPECT_EQ(run.status, row.status) << row.name;
        EXPECT_EQ(run.err, row.err) << row.name;
        if (row.status == 0)
            EXPECT_EQ(readFile(dir / "out.txt"), textMode(expectedTable(picture)));
        else
            EXPECT_FALSE(pathExists(dir / "out.txt")) << row.name;
    }
}

// ------------------------------------------------------------ memory granted

// A grey8 image whose row y is all y % 256: its file is about a
// thousandth of its pixels.
std::string flatRowsPng(uint32_t width, uint32_t height)
{
    std::string raw;
    raw.reserve(size_t(height) * (width + 1));
    for (uint32_t y = 0; y < height; y++) {
        raw += '\0';
        raw.append(width, static_cast<char>(y % 256));
    }
    return pngOfChunks(ihdrData(width, height, 8, 0), zlibCompress(raw, 9));
}

// A container's memory limit (a memory cgroup) refuses an image whose
// pixels it cannot hold, from the header, with the usual messages and the
// old table kept; judged by physical memory alone, the image was accepted
// and the kernel ended the run in the middle of the rows, without a word.
// With room for it, the same image converts.
TEST(MemoryLimit, CgroupRefusesWhatItCannotHoldAndConvertsWithRoom)
{
    if (kNoLinuxBudget != nullptr)
        GTEST_SKIP() << kNoLinuxBudget;
    const uint32_t side = 12000;  // 144 MB of pixels, a 576 MB table
    struct Row {
        uint64_t limit;
        const char *output;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {uint64_t(96) << 20, "out.txt", 1, kTooLarge + kReadFailed},
        {uint64_t(640) << 20, "/dev/null", 0, ""},
    };
    TempDir dir;
    bool made = false;
    for (const Row &row : rows) {
        MemoryCgroup cgroup(row.limit);
        if (const char *obstacle = cgroup.obstacle())
            GTEST_SKIP() << obstacle;
        if (!made)
            writeFile(dir / "in.png", flatRowsPng(side, side));
        made = true;
        writeFile(dir / "out.txt", kKept);
        RunResult run = runProgram(cgroup.inside({PIXTAB_BINARY, "in.png", row.output}),
                                   dir.path());
        ASSERT_TRUE(run.exited) << (row.limit >> 20) << " MiB: " << describe(run);
        EXPECT_EQ(run.status, row.status) << (row.limit >> 20) << " MiB";
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, row.err) << (row.limit >> 20) << " MiB";
        EXPECT_EQ(readFile(dir / "out.txt"), kKept);
    }
}

// Why a run's memory cannot be held to its pixels and the reserve:
// AddressSanitizer's shadow memory and quarantine count against the limit.
const char *const kSanitizerMemory =
    kAddressSanitizer ? "AddressSanitizer's own memory counts against the limit" : nullptr;

// What a run in a memory cgroup came to: it converted, with the whole
// table of size bytes in the file table, or it was refused, with the usual
// messages and the old table kept.  Never killed, never a partial table.
void expectConvertedOrRefused(const RunResult &run, const std::string &table, uint64_t size,
                              const std::string &what)
{
    ASSERT_TRUE(run.exited) << what << ": killed, " << describe(run);
    if (run.status == 0) {
        EXPECT_EQ(std::filesystem::file_size(std::filesystem::u8path(table)), size) << what;
    } else {
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(run.err, kTooLarge + kReadFailed) << what;
        EXPECT_TRUE(readFile(table) == kKept) << what << ": the old table was overwritten";
    }
}

// A run in a memory cgroup that was refused from the header: status 1,
// the usual messages and nothing else, and the old table kept.
void expectRefused(const RunResult &run, const std::string &table)
{
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kTooLarge + kReadFailed);
    EXPECT_EQ(readFile(table), kKept);
}

// Limits in small steps across what an image needs: each run converts or
// is refused, and with 16 MiB above the pixels it converts.  Judged by
// the pixels alone, runs a little above them were killed by the kernel
// when the buffer filled or while the table was written, leaving part of
// a table behind.  (bench/memory_limit.py steps through the whole range.)
TEST(MemoryLimit, StepsAcrossTheBoundaryConvertOrRefuseNeverKill)
{
    if (kNoLinuxBudget != nullptr)
        GTEST_SKIP() << kNoLinuxBudget;
    if (kSanitizerMemory != nullptr)
        GTEST_SKIP() << kSanitizerMemory;
    const uint32_t side = 6000;  // 36 MB of pixels, a 144 MB table
    const uint64_t pixels = uint64_t(side) * side;
    const uint64_t steps[] = {256 << 10, 512 << 10, 1 << 20, 1536 << 10, 2 << 20, 16 << 20};
    TempDir dir;
    bool made = false;
    for (uint64_t over : steps) {
        MemoryCgroup cgroup(pixels + over);
        if (const char *obstacle = cgroup.obstacle())
            GTEST_SKIP() << obstacle;
        if (!made)
            writeFile(dir / "in.png", flatRowsPng(side, side));
        made = true;
        writeFile(dir / "out.txt", kKept);
        RunResult run =
            runProgram(cgroup.inside({PIXTAB_BINARY, "in.png", "out.txt"}), dir.path());
        const std::string what = "pixels + " + std::to_string(over >> 10) + " KiB";
        expectConvertedOrRefused(run, dir / "out.txt", uint64_t(side) * (4 * side + 1), what);
        if (over >= (16 << 20)) {
            EXPECT_EQ(run.status, 0) << what << ": " << describe(run);
        }
    }
}

// A container with a cgroup namespace of its own (Docker's
// --cgroupns=private) and its memory hierarchy mounted afresh sees its own
// cgroup as the root, with no limit; the limit is on the cgroup above,
// as a pod's is.  cgroup v1 states it in the cgroup's memory.stat, and an
// image over it is refused; unseen, the kernel killed the run.
TEST(MemoryLimit, ContainerOwnViewRefusesOverItsParentsLimit)
{
    if (kNoLinuxBudget != nullptr)
        GTEST_SKIP() << kNoLinuxBudget;
    MemoryCgroup parent(uint64_t(32) << 20);
    if (const char *obstacle = parent.obstacle())
        GTEST_SKIP() << obstacle;
    if (parent.limitFile() != "memory.limit_in_bytes")
        GTEST_SKIP() << "cgroup v2 states no limit above a namespace's root cgroup";
    if (!isRegularFile("/usr/bin/unshare") || !isRegularFile("/usr/bin/mount"))
        GTEST_SKIP() << "needs unshare and mount (util-linux)";
    MemoryCgroup child(parent, "child");
    if (const char *obstacle = child.obstacle())
        GTEST_SKIP() << obstacle;
    // In the child, then in namespaces of its own, where the memory
    // hierarchy is mounted again (the kernel refuses a second mount of it
    // on the same point): the mount shows the child as its root.
    const auto contained = [&](const std::vector<std::string> &argv) {
        std::vector<std::string> words = {
            "/usr/bin/unshare", "--cgroup", "--mount", "/bin/sh", "-c",
            "umount /sys/fs/cgroup/memory && mount -t cgroup -o memory memory "
            "/sys/fs/cgroup/memory && exec \"$@\"",
            "sh"};
        words.insert(words.end(), argv.begin(), argv.end());
        return child.inside(words);
    };
    TempDir dir;
    RunResult seen = runProgram(contained({"/bin/grep", "memory", "/proc/self/cgroup",
                                           "/sys/fs/cgroup/memory/memory.limit_in_bytes"}),
                                dir.path());
    ASSERT_TRUE(seen.exited && seen.status == 0) << describe(seen);
    ASSERT_NE(seen.out.find(":memory:/\n"), std::string::npos)
        << "the process should see its cgroup as the root: " << seen.out;
    ASSERT_EQ(seen.out.find("limit_in_bytes:33554432"), std::string::npos)
        << "the parent's limit should be out of sight: " << seen.out;

    writeFile(dir / "in.png", flatRowsPng(6000, 6000));  // 36 MB of pixels
    writeFile(dir / "out.txt", kKept);
    expectRefused(runProgram(contained({PIXTAB_BINARY, "in.png", "out.txt"}), dir.path()),
                  dir / "out.txt");
}

// Two runs in one cgroup that holds one image but not two, the second
// started while the first decodes (as xargs -P 2 starts them): the second
// sees the first's whole buffer held and is refused, and the first
// converts.  When the buffer was charged as its rows filled it, the second
// saw room that was taken, and the kernel killed one of the two, often the
// first, with its table half written.
TEST(MemoryLimit, StaggeredRunsLeaveNoPartialTable)
{
    if (kNoLinuxBudget != nullptr)
        GTEST_SKIP() << kNoLinuxBudget;
    if (kSanitizerMemory != nullptr)
        GTEST_SKIP() << kSanitizerMemory;
    // Room for one run and its reserve, not two: the second is refused
    // when the cgroup holds more than 50 MiB as it starts, and two runs
    // filling their buffers would hit the limit.
    MemoryCgroup cgroup(uint64_t(120) << 20);
    if (const char *obstacle = cgroup.obstacle())
        GTEST_SKIP() << obstacle;
    const uint32_t side = 8000;  // 64 MB of pixels, a 256 MB table
    TempDir dir;
    writeFile(dir / "in.png", flatRowsPng(side, side));
    writeFile(dir / "first.txt", kKept);
    writeFile(dir / "second.txt", kKept);
    // The second starts 0.1 s after the first has begun to take memory,
    // and the exit statuses of both are printed.  By then the first has
    // long taken its whole buffer; charged as its rows filled it, the
    // buffer was less than half taken.
    const std::string usage =
        cgroup.path() + (cgroup.limitFile() == "memory.max" ? "/memory.current"
                                                            : "/memory.usage_in_bytes");
    const std::string script =
        "\"$0\" in.png first.txt & first=$!\n"
        "while [ \"$(cat \"$1\")\" -lt 8388608 ] && kill -0 $first; do sleep 0.01; done\n"
        "sleep 0.1\n"
        "\"$0\" in.png second.txt; second=$?\n"
        "wait $first; echo $? $second\n";
    RunResult run =
        runProgram(cgroup.inside({"/bin/sh", "-c", script, PIXTAB_BINARY, usage}), dir.path());
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    int first = -1, second = -1;
    std::istringstream(run.out) >> first >> second;
    // As a rule the first converts and the second is refused ("0 1").  On a
    // loaded machine the second can start while the first is still taking
    // its buffer, and then the kernel may kill one of them (status 128 + 9),
    // but before it has opened its table: whatever the timing, each table
    // is whole or as it was.
    const uint64_t table = uint64_t(side) * (4 * side + 1);
    std::string refusals;
    for (const auto &[status, name] : {std::pair{first, "first.txt"}, {second, "second.txt"}}) {
        if (status == 0) {
            EXPECT_EQ(std::filesystem::file_size(std::filesystem::u8path(dir / name)), table)
                << name << " is not the whole table";
            continue;
        }
        EXPECT_TRUE(status == 1 || status == 137) << name << ": exit status " << status;
        EXPECT_TRUE(readFile(dir / name) == kKept) << name << " was overwritten";
        if (status == 1)
            refusals += kTooLarge + kReadFailed;
    }
    EXPECT_TRUE(first == 0 || second == 0) << "exit statuses " << run.out;
    EXPECT_EQ(run.err, refusals);
}

// The number of kB on the line of /proc/meminfo that starts with key, in
// bytes, or 0.
uint64_t meminfo(const std::string &key)
{
    std::istringstream lines(readFile("/proc/meminfo"));
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, key.size(), key) == 0)
            return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

// A file of size bytes in /dev/shm, whose memory stays taken until the
// destructor removes it.
class HeldMemory {
public:
    explicit HeldMemory(uint64_t size)
        : path_("/dev/shm/pixtab-test-held-" + std::to_string(::testing::UnitTest::GetInstance()
                                                                 ->random_seed()))
    {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        const std::string chunk(1 << 20, 'x');
        for (uint64_t left = size; out && left > 0; left -= chunk.size())
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out.close();
        if (!out)
            throw std::runtime_error("cannot hold memory in " + path_);
    }
    ~HeldMemory() { std::remove(path_.c_str()); }
    HeldMemory(const HeldMemory &) = delete;
    HeldMemory &operator=(const HeldMemory &) = delete;

private:
    std::string path_;
};

// Memory that the machine has but cannot give now: a claim between the
// memory available (free, reclaimable and swap) and the physical memory is
// refused, where the judgement by physical memory alone let the OOM
// killer end the run, or another process on the machine.  pixtab runs in
// a cgroup whose limit file it sees covered by one that says there is no
// limit, so the memory available is the only source that can refuse;
// the kernel still holds the cgroup to 1 GiB, so a wrong judgement ends
// there instead of taking the machine's memory.  Memory held in /dev/shm
// for the test's duration widens the gap between available and physical.
TEST(MemoryLimit, AvailableMemoryRefusesWhatIsNotThereNow)
{
    if (kNoLinuxBudget != nullptr)
        GTEST_SKIP() << kNoLinuxBudget;
    MemoryCgroup cgroup(uint64_t(1) << 30);
    if (const char *obstacle = cgroup.obstacle())
        GTEST_SKIP() << obstacle;
    if (!isRegularFile("/usr/bin/unshare") || !isRegularFile("/usr/bin/mount") ||
        !isDirectory("/dev/shm"))
        GTEST_SKIP() << "needs unshare (util-linux), mount and /dev/shm";
    if (meminfo("MemAvailable:") < (uint64_t(8) << 30))
        GTEST_SKIP() << "less than 8 GiB available: no room to hold 3 GiB";
    HeldMemory held(uint64_t(3) << 30);

    const uint64_t available = meminfo("MemAvailable:") + meminfo("SwapFree:");
    const uint64_t physical = meminfo("MemTotal:");
    ASSERT_GT(physical, available + (uint64_t(2) << 30)) << "the held memory did not count";
    const uint64_t claim = available + (physical - available) / 2;
    const uint32_t width = 1 << 20;
    const uint32_t height = static_cast<uint32_t>(claim / width);
    TempDir dir;
    // Large enough a file to hold the claimed rows at deflate's best.
    writeFile(dir / "in.png", fileOfSize(ihdrData(width, height, 8, 0),
                                         (uint64_t(width) + 1) * height / 1032 + 4096));
    writeFile(dir / "out.txt", kKept);
    writeFile(dir / "unlimited",
              cgroup.limitFile() == "memory.max" ? "max\n" : "9223372036854771712\n");

    const std::string limit = cgroup.path() + "/" + cgroup.limitFile();
    RunResult seen =
        runProgram(cgroup.insideWithLimitCovered(dir / "unlimited", {"/bin/cat", limit}), dir.path());
    ASSERT_TRUE(seen.exited && seen.status == 0) << describe(seen);
    ASSERT_EQ(seen.out, readFile(dir / "unlimited")) << "the cover does not hide the limit";

    expectRefused(runProgram(cgroup.insideWithLimitCovered(dir / "unlimited",
                                                           {PIXTAB_BINARY, "in.png", "out.txt"}),
                             dir.path()),
                  dir / "out.txt");
}

// ------------------------------------------------------------ environment

// A table of about 300 KiB: more than two of the writer's blocks.
PngSpec mediumImage() { return patternImage(2, 8, 300, 150, false, 5); }

// Every output that can be opened but not written: a full device and a
// file-size limit.  The table is reported as not written, and a file that
// was made holds the start of the table and no more.
struct WriteCase {
    const char *name;
    PngSpec picture;
    std::string output;
    RunLimits limits;
    const char *unixOnly = nullptr;  // why Windows skips the case
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

std::vector<WriteCase> writeCases()
{
    RunLimits fileSize;
    fileSize.fileSize = 10 << 10;  // ulimit -f 10
    const char *noFull = "Windows has no /dev/full";
    // A table of two lines, written when the file is closed.
    const PngSpec small = pictureOf(0, 8, 3, 2, {0, 7, 255, 128, 64, 1});
    return {
        {"device_full_small_table", small, "/dev/full", {}, noFull},
        {"device_full_large_table", mediumImage(), "/dev/full", {}, noFull},
        {"file_size_limit", mediumImage(), "out.txt", fileSize},
    };
}

class CannotWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(CannotWrite, IsReportedAndLeavesTheTableIncomplete)
{
    const WriteCase &c = GetParam();
    if (kWindows && c.unixOnly != nullptr)
        GTEST_SKIP() << c.unixOnly;
    if (const char *obstacle = limitsObstacle(c.limits))
        GTEST_SKIP() << obstacle;
    TempDir dir;
    const std::string png = encodePng(c.picture);
    writeFile(dir / "in.png", png);
    expectRunFails(dir.path(), {"in.png", c.output}, cannotWrite(c.output) + kWriteFailed,
                   c.limits);

    std::vector<std::string> names{"in.png"};
    if (c.output.find('/') == std::string::npos) {
        names.push_back(c.output);
        const std::string written = readFile(dir / c.output);
        const std::string table = textMode(expectedTable(c.picture));
        EXPECT_LT(written.size(), table.size());
        EXPECT_TRUE(written == table.substr(0, written.size()))
            << "the output is not the start of the table";
    }
    EXPECT_EQ(listDir(dir.path()), names);
    EXPECT_TRUE(readFile(dir / "in.png") == png) << "in.png was changed";
}

INSTANTIATE_TEST_SUITE_P(Outputs, CannotWrite, testing::ValuesIn(writeCases()),
                         [](const testing::TestParamInfo<WriteCase> &instance) {
                             return std::string(instance.param.name);
                         });

TEST(Environment, SmallStackIsEnough)
{
    RunLimits limits;
    limits.stack = 100 << 10;  // ulimit -s 100: less than one block of the table
    if (const char *obstacle = limitsObstacle(limits))
        GTEST_SKIP() << obstacle;
    expectConverts(encodePng(mediumImage()), expectedTable(mediumImage()), limits);
}

// Like other Unix tools, pixtab ends quietly when the reader of its output
// has gone: by SIGPIPE, with nothing on stderr.
TEST(Environment, ClosedPipeEndsTheRunQuietly)
{
    RunLimits limits;
    limits.stdoutClosed = true;
    if (const char *obstacle = limitsObstacle(limits))
        GTEST_SKIP() << obstacle;
    TempDir dir;
    writeFile(dir / "in.png", encodePng(mediumImage()));
    RunResult run = runProgram({PIXTAB_BINARY, "in.png", "/dev/stdout"}, dir.path(), limits);
    EXPECT_FALSE(run.exited) << describe(run);
    EXPECT_EQ(run.status, kBrokenPipeSignal) << describe(run);
    EXPECT_EQ(run.err, "");
}

}  // namespace
