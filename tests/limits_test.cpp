// Sizes up to what the format allows, claims that cannot be met, and the
// limits of the environment pixtab runs in: a file-size limit, a small
// stack and a reader that goes away.

#include "messages.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace pixtab_test;

namespace {

// The largest width and height a PNG header can give.
constexpr uint32_t kMaxSide = 0x7fffffff;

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
    [](const testing::TestParamInfo<LargeCase> &info) {
        return std::string(info.param.name);
    });

// A valid image of nothing but zeros, whose data deflate packs as tightly as
// it can, converts: the bound on what a file can hold must not refuse it.
TEST(CompressionBound, HighlyCompressibleImageConverts)
{
    const uint32_t width = 1024, height = 1024;  // RGBA, 16 bits: 8 MiB
    const std::string raw(size_t(height) * (width * 8 + 1), '\0');
    const std::string png = kPngSignature + chunkBytes("IHDR", ihdrData(width, height, 16, 6)) +
                            chunkBytes("IDAT", zlibCompress(raw)) + chunkBytes("IEND", "");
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

// Headers that claim more than the file or any memory can hold.  They are
// refused from the header alone, before anything is allocated for the
// image, so a cap of 64 MiB on the address space does not change the
// outcome; a loader that allocated or cleared by the claim first would
// die or fail with other messages under it.
struct ClaimCase {
    const char *name;
    std::string ihdr;
    size_t fileSize;  // the whole file, padded in its IDAT chunk
};

void PrintTo(const ClaimCase &c, std::ostream *os) { *os << c.name; }

// Signature, IHDR, an IDAT of zeros and IEND, size bytes in all.
std::string fileOfSize(const std::string &ihdr, size_t size)
{
    const std::string head = kPngSignature + chunkBytes("IHDR", ihdr);
    const std::string tail = chunkBytes("IEND", "");
    return head + chunkBytes("IDAT", std::string(size - head.size() - tail.size() - 12, '\0')) +
           tail;
}

class ImpossibleClaim : public testing::TestWithParam<ClaimCase> {};

TEST_P(ImpossibleClaim, IsRefusedBeforeAllocating)
{
    const ClaimCase &c = GetParam();
    const std::string png = fileOfSize(c.ihdr, c.fileSize);
    ASSERT_EQ(png.size(), c.fileSize);

    TempDir dir;
    writeFile(dir / "in.png", png);
    writeFile(dir / "out.txt", kKept);
    RunLimits limits;
    limits.addressSpace = size_t(64) << 20;
    // Without the cap (Windows, AddressSanitizer, memcheck) the claim must
    // still be refused; only the proof that nothing was allocated first is
    // missing.
    if (limitsObstacle(limits) != nullptr)
        limits = RunLimits();
    RunResult run = runProgram({PIXTAB_BINARY, "in.png", "out.txt"}, dir.path(), limits);
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kTooLarge + kReadFailed);
    EXPECT_EQ(readFile(dir / "out.txt"), kKept);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ImpossibleClaim,
    testing::Values(
        // More pixels than any address space holds.
        ClaimCase{"rgba16_max_by_max", ihdrData(kMaxSide, kMaxSide, 16, 6), 100},
        ClaimCase{"grey1_max_by_max_adam7", ihdrData(kMaxSide, kMaxSide, 1, 0, 0, 0, 1), 100},
        // libpng's own row buffers would be 17 GB and more.
        ClaimCase{"rgba16_max_by_1", ihdrData(kMaxSide, 1, 16, 6), 100},
        // 2 GiB of rows, one byte each.
        ClaimCase{"grey8_1_by_max", ihdrData(1, kMaxSide, 8, 0), 100},
        ClaimCase{"grey1_1_by_max", ihdrData(1, kMaxSide, 1, 0), 100}),
    [](const testing::TestParamInfo<ClaimCase> &info) {
        return std::string(info.param.name);
    });

// A claim that both the file and the machine's memory could hold, but
// not the address space the process is given: the allocation fails, and
// that is reported like any image too large.
TEST(AllocationFailure, IsReportedAsTooLarge)
{
    RunLimits limits;
    limits.addressSpace = size_t(64) << 20;
    if (const char *obstacle = limitsObstacle(limits))
        GTEST_SKIP() << obstacle;
    TempDir dir;
    // 100 MB of pixels in a file of 100 KiB, which could hold 105 MB.
    writeFile(dir / "in.png", fileOfSize(ihdrData(10000, 10000, 8, 0), 100 << 10));
    RunResult run = runProgram({PIXTAB_BINARY, "in.png", "out.txt"}, dir.path(), limits);
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, kTooLarge + kReadFailed);
    EXPECT_FALSE(pathExists(dir / "out.txt"));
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

// The refusal of image data that the file cannot hold starts exactly past
// 1032 bytes of rows (filter byte included) per byte of file: at the bound
// the header is believed and libpng finds the data missing.
TEST(CompressionBound, RefusesExactlyPastTheBound)
{
    const size_t size = 200;
    const uint32_t atBound = 1032 * size - 1;  // one row of 8-bit grey
    struct Row {
        uint32_t width;
        std::string err;
    };
    const Row rows[] = {
        {atBound, libpngError("IDAT: unknown compression method")},
        {atBound + 1, kTooLarge + kReadFailed},
    };
    for (const Row &row : rows) {
        TempDir dir;
        writeFile(dir / "in.png", fileOfSize(ihdrData(row.width, 1, 8, 0), size));
        RunResult run = runProgram({PIXTAB_BINARY, "in.png", "out.txt"}, dir.path());
        ASSERT_TRUE(run.exited) << describe(run);
        EXPECT_EQ(run.status, 1) << row.width;
        EXPECT_EQ(run.err, row.err) << row.width;
        EXPECT_FALSE(pathExists(dir / "out.txt")) << row.width;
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
    return kPngSignature + chunkBytes("IHDR", ihdrData(width, height, 8, 0)) +
           chunkBytes("IDAT", zlibCompress(raw, 9)) + chunkBytes("IEND", "");
}

// A container's memory limit (a memory cgroup) refuses an image whose
// pixels it cannot hold, from the header, with the usual messages and the
// old table kept; judged by physical memory alone, the image was accepted
// and the kernel ended the run in the middle of the rows, without a word.
// With room for it, the same image converts.
TEST(MemoryLimit, CgroupRefusesWhatItCannotHoldAndConvertsWithRoom)
{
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
    MemoryCgroup cgroup(uint64_t(1) << 30);
    if (const char *obstacle = cgroup.obstacle())
        GTEST_SKIP() << obstacle;
    if (!isRegularFile("/usr/bin/unshare") || !isDirectory("/dev/shm"))
        GTEST_SKIP() << "needs unshare (util-linux) and /dev/shm";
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

    RunResult run = runProgram(
        cgroup.insideWithLimitCovered(dir / "unlimited", {PIXTAB_BINARY, "in.png", "out.txt"}),
        dir.path());
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kTooLarge + kReadFailed);
    EXPECT_EQ(readFile(dir / "out.txt"), kKept);
}

// ------------------------------------------------------------ environment

// A table of about 300 KiB: more than two of the writer's blocks.
PngSpec mediumImage() { return patternImage(2, 8, 300, 150, false, 5); }

TEST(Environment, FileSizeLimitIsAWriteFailure)
{
    RunLimits limits;
    limits.fileSize = 10 << 10;  // ulimit -f 10
    if (const char *obstacle = limitsObstacle(limits))
        GTEST_SKIP() << obstacle;
    TempDir dir;
    writeFile(dir / "in.png", encodePng(mediumImage()));
    RunResult run = runProgram({PIXTAB_BINARY, "in.png", "out.txt"}, dir.path(), limits);
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, cannotWrite("out.txt") + kWriteFailed);
}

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
