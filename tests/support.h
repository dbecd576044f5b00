// What pixtab's tests build on: PNG files encoded from known sample values
// with libpng's write API, byte-level chunk surgery for broken files, and a
// runner that starts a program without a shell and collects what it prints.

#ifndef PIXTAB_TESTS_SUPPORT_H
#define PIXTAB_TESTS_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pixtab_test {

// ---------------------------------------------------------------- platform

// True when the tests, and the program they run, are built for Windows.
#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// True when the tests, and the program they run, are built with
// AddressSanitizer (GCC says so with a macro, Clang with a feature).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// text as a stream in text mode writes it on this platform: each "\n"
// becomes "\r\n" on Windows and stays "\n" elsewhere.  pixtab writes its
// table file, stdout and stderr as text streams, and libpng's messages go
// to the same stderr, so every table and message the tests expect is
// written with "\n" and passed through this before it is compared.
std::string textMode(const std::string &text);

// ---------------------------------------------------------------- images

// An image described by its sample values.  samples holds width * height *
// channels(colorType) values row by row, each in 0 .. 2^bitDepth - 1 (for
// palette images: the palette index).
struct PngSpec {
    int colorType = 0;  // PNG colour-type code: 0, 2, 3, 4 or 6
    int bitDepth = 8;
    uint32_t width = 0;
    uint32_t height = 0;
    bool interlaced = false;  // Adam7
    std::vector<uint16_t> samples;
    std::vector<uint8_t> palette;  // palette images: r,g,b per entry
    std::vector<uint8_t> trnsAlpha;  // palette tRNS: one alpha per entry
    std::vector<uint16_t> trnsColor;  // grey (1 value) or RGB (3) tRNS
};

// Samples per pixel for a PNG colour type (1 for palette indices).
int channelsOf(int colorType);

// The PNG file of picture, written by libpng.  Throws std::runtime_error if
// libpng refuses the description.
std::string encodePng(const PngSpec &picture);

// A picture of the given samples (row by row, pixel by pixel, in the PNG's
// sample order).  Palette images get a full palette of 2^bitDepth entries.
PngSpec pictureOf(int colorType, int bitDepth, uint32_t width, uint32_t height,
                  std::vector<uint16_t> samples, bool interlaced = false);

// A deterministic image whose samples cover the whole range: the first
// sample is 0, the last is the maximum, and 16-bit samples have differing
// high and low bytes.  Palette images get a full palette of 2^bitDepth
// entries (256 for depth 8).
PngSpec patternImage(int colorType, int bitDepth, uint32_t width,
                     uint32_t height, bool interlaced, unsigned seed = 1);

// True for the colour types whose tokens are decimal (grey and palette);
// the others are lowercase hexadecimal.
bool decimalTokens(int colorType);

// Characters in the token of one pixel, without its space: grey and palette
// samples are zero-padded decimal of 1 digit for depth 1 and 2, 2 for 4 and
// 3 for 8 and 16; the other types give two hex digits per sample.
int tokenWidth(int colorType, int bitDepth);

// The table pixtab writes for picture, formatted here from the sample values
// with the widths of tokenWidth; 16-bit samples contribute their high byte.
std::string expectedTable(const PngSpec &picture);

// ---------------------------------------------------------------- chunks

extern const std::string kPngSignature;

struct Chunk {
    std::string type;  // four letters
    std::string data;
    size_t offset = 0;  // of its first byte in the file (splitChunks)
};

// length, type, data and the correct CRC of one chunk.
std::string chunkBytes(const std::string &type, const std::string &data);
// The chunks of a PNG file (signature checked).  Throws on a malformed file.
std::vector<Chunk> splitChunks(const std::string &png);
// The signature followed by the chunks, each with a freshly computed CRC.
std::string joinChunks(const std::vector<Chunk> &chunks);
// png with one bit of the stored CRC of the occurrence-th chunk of type
// (counted from 1) flipped.  Throws if there is no such chunk.
std::string withBadCrc(const std::string &png, const std::string &type,
                       int occurrence = 1);
// The big-endian number in the four bytes at bytes[at].
uint32_t readBe32(const std::string &bytes, size_t at);
// The 13 data bytes of an IHDR chunk.
std::string ihdrData(uint32_t width, uint32_t height, int bitDepth,
                     int colorType, int compression = 0, int filter = 0,
                     int interlace = 0);
// The signature, an IHDR chunk of ihdr, one IDAT chunk holding idatData
// and IEND.
std::string pngOfChunks(const std::string &ihdr, const std::string &idatData);
// zlib stream of data at compression level 0 to 9 (6 is zlib's default).
std::string zlibCompress(const std::string &data, int level = 6);

// ---------------------------------------------------------------- files

// Paths are UTF-8 strings on every platform, so names in any script
// ("čaj.png", "жук.png", "图片.png") work on Windows too.

// A fresh directory in the system's temporary directory, removed with
// everything in it by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const;

private:
    std::string path_;
};

void writeFile(const std::string &path, const std::string &bytes);
std::string readFile(const std::string &path);  // throws if unreadable
bool pathExists(const std::string &path);  // a dangling symbolic link too
bool isDirectory(const std::string &path);  // not following a link
bool isRegularFile(const std::string &path);  // not following a link
void makeDirectory(const std::string &path);  // throws if it cannot
// Sets the permission bits of path to mode (e.g. 0444); on Windows only
// the owner's write bit counts, as the read-only attribute.
void setPermissions(const std::string &path, unsigned mode);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string &path);

// Makes a named pipe (FIFO) at path; throws if it cannot.  fifoObstacle
// says why there are none in this run, or is null.
void makeFifo(const std::string &path);
const char *fifoObstacle();

// Why file permissions cannot keep the program out of a file in this run,
// or null when they can: Windows has no such permission bits (only a
// read-only attribute, which does not stop reading or creating files in a
// folder).  Root passes them, so tests that run as root start the program
// as the user nobody (RunLimits::unprivileged); without that user there is
// an obstacle too.
const char *permissionsObstacle();

// Makes path and everything below it belong to the user an unprivileged
// run is started as, when the tests run as root (otherwise they are the
// tests' own already), so that only the permission bits keep that run out.
void handOver(const std::string &path);

// ---------------------------------------------------------------- processes

struct RunResult {
    std::string out;  // everything written to stdout
    std::string err;  // everything written to stderr
    bool exited = false;  // ended through exit (not a signal)
    int status = -1;  // exit status when exited, else the signal number
};

// Limits of the environment a program is started in; 0 leaves a limit as
// it is.  They exist on Linux only (setrlimit, SIGPIPE for a pipe nobody
// reads, /dev/stdout to reopen a stdout file by, a change of user);
// limitsObstacle says whether the first five can be used, and
// permissionsObstacle whether the last one is needed.
struct RunLimits {
    size_t addressSpace = 0;  // bytes (RLIMIT_AS)
    size_t fileSize = 0;      // bytes (RLIMIT_FSIZE)
    size_t stack = 0;         // bytes (RLIMIT_STACK)
    bool stdoutClosed = false;  // stdout is a pipe nobody reads
    // stdout is this existing file, opened for appending as the shell's
    // ">>" opens it; empty for a pipe that runProgram reads.
    std::string stdoutFile;
    // Started as the user nobody with its group and no other groups when
    // the tests run as root, so that file permissions apply to it.
    bool unprivileged = false;
};

// Runs argv[0] with argv (no shell, no PATH search) in directory cwd with
// stdin from the null device and stdout and stderr captured, under limits.
// Every string is UTF-8.  On Windows the program is started with
// CreateProcessW, each argument quoted so that the C runtime's parser gives
// it back unchanged; a program that crashes there counts as exited, with
// the exception code (e.g. 0xC0000005) as its status.  Not for use by two
// threads at once.
//
// On Linux, when the environment variable PIXTAB_TEST_WRAPPER is set, its
// words (split on spaces, the first one a path) are put in front of argv:
// a checker such as valgrind's memcheck, which .ci/memcheck puts there.
// The checker reports on the program's stderr and through its exit status,
// which every test compares.  Windows ignores the variable.
RunResult runProgram(const std::vector<std::string> &argv,
                     const std::string &cwd, const RunLimits &limits = {});

// Why limits cannot be used in this run, or null when they can: Windows
// has none of them, and AddressSanitizer and a checker in
// PIXTAB_TEST_WRAPPER need far more address space than a cap leaves.
const char *limitsObstacle(const RunLimits &limits);

// The signal that ends a program writing to a pipe that nobody reads
// (SIGPIPE; Windows has none, where limitsObstacle refuses stdoutClosed).
extern const int kBrokenPipeSignal;

// Printable description of a result for assertion messages.
std::string describe(const RunResult &result);

// ---------------------------------------------------------------- cgroups

// A memory cgroup made below the test process's own (Linux, as root, with
// the memory hierarchy mounted where systemd and Docker mount it:
// /sys/fs/cgroup/memory for cgroup v1, /sys/fs/cgroup for v2) and limited
// to limit bytes; the destructor removes it again.  obstacle() says why
// there is none in this run, and then nothing else may be used.
class MemoryCgroup {
public:
    explicit MemoryCgroup(uint64_t limit);
    // A cgroup named name below parent, without a limit of its own (as a
    // container's below a pod's); it has parent's obstacle, if any, and is
    // removed before parent.
    MemoryCgroup(const MemoryCgroup &parent, const std::string &name);
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup &) = delete;
    MemoryCgroup &operator=(const MemoryCgroup &) = delete;
    const char *obstacle() const { return obstacle_; }
    const std::string &path() const { return path_; }
    // Its limit file: memory.limit_in_bytes (v1) or memory.max (v2).
    const std::string &limitFile() const { return limitFile_; }
    // argv for runProgram that runs argv in the cgroup.
    std::vector<std::string> inside(const std::vector<std::string> &argv) const;
    // The same, in a mount namespace of its own where the cgroup's limit
    // file shows the contents of the file cover instead: the program reads
    // what cover says, while the kernel still enforces the real limit.
    std::vector<std::string> insideWithLimitCovered(const std::string &cover,
                                                    const std::vector<std::string> &argv) const;

private:
    std::string path_;
    std::string limitFile_;
    const char *obstacle_ = nullptr;
};

// Writes png as in.png in a fresh directory, runs "pixtab in.png out.txt"
// there under limits and checks that it succeeded silently and wrote
// exactly table ("\n" line ends, compared in this platform's text mode)
// and nothing else.  A long table is not printed whole when it differs.
void expectConverts(const std::string &png, const std::string &table,
                    const RunLimits &limits = {});

// As expectConverts, with exactly err on stderr (libpng's warnings about
// a file that still converts, as messages.h spells them).
void expectConvertsWithMessages(const std::string &png, const std::string &table,
                           const std::string &err);

// Runs "pixtab args..." in directory dir under limits and checks that it
// failed: exit status 1, nothing on stdout and exactly err on stderr, as
// messages.h spells the messages (in this platform's text mode).  What the
// directory holds afterwards is the caller's to check.
void expectRunFails(const std::string &dir, const std::vector<std::string> &args,
                    const std::string &err, const RunLimits &limits = {});

// Writes png as in.png in a fresh directory beside out.txt, which holds
// kKept, and checks as expectRunFails does that "pixtab in.png out.txt"
// and "pixtab in.png" (the default output) both fail with exactly err.
// Afterwards in.png and out.txt must be as they were, and nothing else
// (no "vystup.txt") may be there.
void expectFails(const std::string &png, const std::string &err,
                 const RunLimits &limits = {});

}  // namespace pixtab_test

#endif
