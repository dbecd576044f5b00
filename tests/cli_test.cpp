// The command line: argument handling, the default output name, output
// paths, file names in any script, and every file that cannot be opened,
// with the exact messages, exit status and what is left in the directory
// afterwards.

#include "messages.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace pixtab_test;

namespace {

// Marks a directory in CliCase::after.
const std::string kDirectory = "<directory>";

// The picture most cases convert, and its table.
PngSpec smallImage() { return pictureOf(0, 8, 3, 2, {0, 7, 255, 128, 64, 1}); }
const std::string kTable = textMode("000 007 255 \n128 064 001 \n");

const std::string &smallPng()
{
    static const std::string png = encodePng(smallImage());
    return png;
}

// Another picture, as a look-alike that must be left alone.
const std::string &largerPng()
{
    static const std::string png = encodePng(patternImage(2, 8, 40, 20, false));
    return png;
}

using Files = std::vector<std::pair<std::string, std::string>>;

struct CliCase {
    const char *name;
    Files before;  // written (or, for kDirectory, made) before the run
    std::vector<std::string> args;  // after the program's name
    std::string out;
    std::string err;
    int status;
    // Everything in the directory afterwards, with its contents.  Entries
    // with a '/' are checked for their contents only.
    Files after;
    // Why the case means nothing on Windows, where it is skipped; null for
    // a case of every platform.
    const char *unixOnly = nullptr;
};

void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

std::vector<CliCase> cliCases()
{
    const std::string png = smallPng();
    const std::string previous = "an earlier table, longer than the new one\n"
                                 "which must be replaced, not overwritten in part\n";
    return {
        // Argument count.
        {"no_arguments", {{"in.png", png}}, {}, kUsage, "", 1, {{"in.png", png}}},
        {"three_arguments", {{"in.png", png}}, {"in.png", "out.txt", "more.txt"},
         kUsage, "", 1, {{"in.png", png}}},
        {"four_arguments", {{"in.png", png}}, {"in.png", "a", "b", "c"},
         kUsage, "", 1, {{"in.png", png}}},

        // Output names.
        {"default_output_name", {{"in.png", png}}, {"in.png"}, "", "", 0,
         {{"in.png", png}, {"vystup.txt", kTable}}},
        {"default_output_replaced", {{"in.png", png}, {"vystup.txt", previous}},
         {"in.png"}, "", "", 0, {{"in.png", png}, {"vystup.txt", kTable}}},
        {"named_output_replaced", {{"in.png", png}, {"out.txt", previous}},
         {"in.png", "out.txt"}, "", "", 0, {{"in.png", png}, {"out.txt", kTable}}},
        {"output_other_extension", {{"in.png", png}}, {"in.png", "table.csv"}, "", "", 0,
         {{"in.png", png}, {"table.csv", kTable}}},
        {"output_without_extension", {{"in.png", png}}, {"in.png", "table"}, "", "", 0,
         {{"in.png", png}, {"table", kTable}}},
        {"output_with_spaces_and_percent", {{"in.png", png}, {"a b%", kDirectory}},
         {"in.png", "a b%/out %s%n.txt"}, "", "", 0,
         {{"in.png", png}, {"a b%", kDirectory}, {"a b%/out %s%n.txt", kTable}}},
        {"input_with_spaces_and_percent", {{"in %s%n %d.png", png}},
         {"in %s%n %d.png", "out.txt"}, "", "", 0,
         {{"in %s%n %d.png", png}, {"out.txt", kTable}}},
        {"output_replaces_input", {{"in.png", png}}, {"in.png", "in.png"}, "", "", 0,
         {{"in.png", kTable}}},
        {"output_to_stdout_pipe", {{"in.png", png}}, {"in.png", "/dev/stdout"},
         kTable, "", 0, {{"in.png", png}}, "Windows has no /dev/stdout"},

    };
}

// Every input or output that cannot be opened, and the input that is a
// directory, with what is in the directory before and after: an existing
// output stays as it was.
struct OpenCase {
    const char *name;
    Files before;  // written (or, for kDirectory, made) before the run
    std::vector<std::string> args;  // after the program's name
    std::string err;
    Files after;  // as in CliCase
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

std::vector<OpenCase> openCases()
{
    const std::string png = smallPng();
    // Linux opens a directory for reading and libpng's first read fails;
    // Windows refuses to open it.
    const std::string directoryInput =
        kWindows ? cannotOpen("in.png") + kReadFailed : libpngError("Read Error");
    return {
        // Input.
        {"dash_h_is_a_path", {{"in.png", png}}, {"-h"}, cannotOpen("-h") + kReadFailed,
         {{"in.png", png}}},
        {"missing_input", {{"out.txt", kKept}}, {"missing.png", "out.txt"},
         cannotOpen("missing.png") + kReadFailed, {{"out.txt", kKept}}},
        {"missing_input_with_percent", {}, {"x%s%n.png"},
         cannotOpen("x%s%n.png") + kReadFailed, {}},
        // Quotes, backslashes before a quote and at the end, and a space:
        // what a Windows command line has to escape.
        {"missing_input_with_quotes_and_backslashes", {}, {"q\"uo\\\"te\\\\\" end\\"},
         cannotOpen("q\"uo\\\"te\\\\\" end\\") + kReadFailed, {}},
        {"missing_input_default_output_kept", {{"vystup.txt", kKept}}, {"missing.png"},
         cannotOpen("missing.png") + kReadFailed, {{"vystup.txt", kKept}}},
        // Names in other scripts, printed as given (UTF-8).
        {"missing_input_czech", {{"čaj.txt", kKept}}, {"čajník.png", "čaj.txt"},
         cannotOpen("čajník.png") + kReadFailed, {{"čaj.txt", kKept}}},
        {"missing_input_cyrillic", {{"жук.txt", kKept}}, {"жуки.png", "жук.txt"},
         cannotOpen("жуки.png") + kReadFailed, {{"жук.txt", kKept}}},
        {"missing_input_chinese", {{"图片.txt", kKept}}, {"图画.png", "图片.txt"},
         cannotOpen("图画.png") + kReadFailed, {{"图片.txt", kKept}}},
        {"input_is_a_directory", {{"in.png", kDirectory}, {"out.txt", kKept}},
         {"in.png", "out.txt"}, directoryInput, {{"in.png", kDirectory}, {"out.txt", kKept}}},
        {"input_is_a_directory_default_output", {{"in.png", kDirectory}}, {"in.png"},
         directoryInput, {{"in.png", kDirectory}}},

        // Output.
        {"output_empty_path", {{"in.png", png}}, {"in.png", ""},
         cannotOpen("") + kWriteFailed, {{"in.png", png}}},
        {"output_missing_directory", {{"in.png", png}}, {"in.png", "nodir/out.txt"},
         cannotOpen("nodir/out.txt") + kWriteFailed, {{"in.png", png}}},
        {"output_missing_directory_with_percent", {{"in.png", png}},
         {"in.png", "%s%n dir/out.txt"}, cannotOpen("%s%n dir/out.txt") + kWriteFailed,
         {{"in.png", png}}},
        {"output_is_a_directory", {{"in.png", png}, {"d", kDirectory}}, {"in.png", "d"},
         cannotOpen("d") + kWriteFailed, {{"in.png", png}, {"d", kDirectory}}},
    };
}

void prepare(const TempDir &dir, const Files &files)
{
    for (const auto &[name, contents] : files) {
        if (contents == kDirectory)
            makeDirectory(dir / name);
        else
            writeFile(dir / name, contents);
    }
}

// Checks that dir holds exactly the entries of expected, with their contents.
void expectFiles(const TempDir &dir, const Files &expected)
{
    std::vector<std::string> topLevel;
    for (const auto &entry : expected)
        if (entry.first.find('/') == std::string::npos)
            topLevel.push_back(entry.first);
    std::sort(topLevel.begin(), topLevel.end());
    EXPECT_EQ(listDir(dir.path()), topLevel);

    for (const auto &[name, contents] : expected) {
        ASSERT_TRUE(pathExists(dir / name)) << name << " is missing";
        if (contents == kDirectory) {
            EXPECT_TRUE(isDirectory(dir / name)) << name;
        } else {
            ASSERT_TRUE(isRegularFile(dir / name)) << name;
            EXPECT_EQ(readFile(dir / name), contents) << name;
        }
    }
}

class CommandLine : public testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, OutputMessagesStatusAndFiles)
{
    const CliCase &c = GetParam();
    if (kWindows && c.unixOnly != nullptr)
        GTEST_SKIP() << c.unixOnly;
    TempDir dir;
    prepare(dir, c.before);

    std::vector<std::string> argv{PIXTAB_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = runProgram(argv, dir.path());

    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    expectFiles(dir, c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(cliCases()),
                         [](const testing::TestParamInfo<CliCase> &instance) {
                             return std::string(instance.param.name);
                         });

class CannotOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(CannotOpen, IsReportedAndLeavesFilesAlone)
{
    const OpenCase &c = GetParam();
    TempDir dir;
    prepare(dir, c.before);
    expectRunFails(dir.path(), c.args, c.err);
    expectFiles(dir, c.after);
}

INSTANTIATE_TEST_SUITE_P(Paths, CannotOpen, testing::ValuesIn(openCases()),
                         [](const testing::TestParamInfo<OpenCase> &instance) {
                             return std::string(instance.param.name);
                         });

// With stdout redirected to a file, even for appending (">>"), the table
// written to /dev/stdout replaces what the file held: /dev/stdout is opened
// anew and truncated like any other output path.
TEST(StdoutRedirected, DevStdoutReplacesTheFile)
{
    TempDir dir;
    RunLimits limits;
    limits.stdoutFile = dir / "existing.txt";
    if (const char *obstacle = limitsObstacle(limits))
        GTEST_SKIP() << obstacle;
    writeFile(dir / "in.png", smallPng());
    writeFile(dir / "existing.txt", "text that was in the file before, longer than the table\n");
    RunResult run = runProgram({PIXTAB_BINARY, "in.png", "/dev/stdout"}, dir.path(), limits);
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    expectFiles(dir, {{"in.png", smallPng()}, {"existing.txt", kTable}});
}

// Permissions do not stop root, so as root the program runs as an
// unprivileged user that owns the files; Windows has no permission bits of
// this kind.
TEST(Permissions, UnreadableInputAndUnwritableOutput)
{
    if (const char *obstacle = permissionsObstacle())
        GTEST_SKIP() << obstacle;
    RunLimits limits;
    limits.unprivileged = true;

    TempDir dir;
    writeFile(dir / "in.png", smallPng());
    writeFile(dir / "locked.png", smallPng());
    writeFile(dir / "readonly.txt", kKept);
    makeDirectory(dir / "ro");
    handOver(dir.path());
    setPermissions(dir / "ro", 0555);
    setPermissions(dir / "locked.png", 0);
    setPermissions(dir / "readonly.txt", 0444);

    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const Row rows[] = {
        {{"locked.png", "out.txt"}, cannotOpen("locked.png") + kReadFailed},
        {{"in.png", "ro/out.txt"}, cannotOpen("ro/out.txt") + kWriteFailed},
        {{"in.png", "readonly.txt"}, cannotOpen("readonly.txt") + kWriteFailed},
    };
    for (const Row &row : rows)
        expectRunFails(dir.path(), row.args, row.err, limits);
    EXPECT_EQ(listDir(dir.path()),
              (std::vector<std::string>{"in.png", "locked.png", "readonly.txt", "ro"}));
    EXPECT_EQ(listDir(dir / "ro"), std::vector<std::string>{});
    setPermissions(dir / "readonly.txt", 0644);
    EXPECT_EQ(readFile(dir / "readonly.txt"), kKept);
}

// Paths of 300 characters and more, input and output, beyond the 260 of
// Windows' MAX_PATH: Windows opens them only in their extended form, which
// takes neither "/" nor ".." nor a relative name, so the program has to
// make the full path first, and each file must be the one named.  A missing
// file is reported under its name as given.  (The folder is not listed:
// the C runtime's directory listing that the tests use is limited to
// MAX_PATH.)
TEST(LongPaths, ConvertedAtTheNamedPath)
{
    // Five folders of 60 letters below the working directory.
    std::string folders;
    for (char letter = 'a'; letter < 'f'; letter++)
        folders += std::string(60, letter) + "/";
    const std::string first = folders.substr(0, 60);

    struct Row {
        const char *name;
        bool absolute;
        std::string in;  // below the working directory, or absolute
        std::string out;
    };
    const Row rows[] = {
        {"relative", false, folders + "in.png", folders + "out.txt"},
        {"absolute", true, folders + "in.png", folders + "out.txt"},
        {"dot_dot_and_dot", false, first + "/../" + folders + "in.png",
         folders + "./" + "out.txt"},
        {"non_ascii", false, folders + "čaj.png", folders + "жук.txt"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::string made;
        for (size_t at = 0; at < folders.size(); at += 61) {
            made += folders.substr(at, 61);
            makeDirectory(dir / made);
        }
        const std::string in = row.absolute ? dir / row.in : row.in;
        const std::string out = row.absolute ? dir / row.out : row.out;
        ASSERT_GE(in.size(), 300u);
        ASSERT_GE(out.size(), 300u);
        const std::string inName = row.in.substr(row.in.rfind('/') + 1);
        const std::string outName = row.out.substr(row.out.rfind('/') + 1);
        writeFile(dir / (folders + inName), smallPng());

        RunResult run = runProgram({PIXTAB_BINARY, in, out}, dir.path());
        ASSERT_TRUE(run.exited) << describe(run);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{first});
        EXPECT_EQ(readFile(dir / (folders + outName)), kTable);

        const std::string missing = in.substr(0, in.size() - 4) + "-missing.png";
        run = runProgram({PIXTAB_BINARY, missing, out}, dir.path());
        ASSERT_TRUE(run.exited) << describe(run);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, cannotOpen(missing) + kReadFailed);
        EXPECT_EQ(readFile(dir / (folders + outName)), kTable);
    }
}

// File names in three scripts, given on the command line as UTF-8 (a
// missing one is in CannotOpen).  A Windows program that took its
// arguments in the ANSI code page would get "caj.png" for "čaj.png", so
// that look-alike and its table lie beside it and must be left alone;
// Cyrillic and Chinese letters have no look-alike there (they become '?'),
// so those stand alone.
struct NameCase {
    const char *script;
    std::string name;  // without its extension
    std::string lookalike;  // empty for none
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.script; }

class FileNames : public testing::TestWithParam<NameCase> {};

TEST_P(FileNames, ConvertedUnderTheirOwnNames)
{
    const NameCase &c = GetParam();
    const std::string png = c.name + ".png";
    const std::string txt = c.name + ".txt";
    TempDir dir;
    writeFile(dir / png, smallPng());
    Files after = {{png, smallPng()}, {txt, kTable}};
    if (!c.lookalike.empty()) {
        const std::string other = largerPng();
        writeFile(dir / (c.lookalike + ".png"), other);
        writeFile(dir / (c.lookalike + ".txt"), kKept);
        after.push_back({c.lookalike + ".png", other});
        after.push_back({c.lookalike + ".txt", kKept});
    }

    RunResult run = runProgram({PIXTAB_BINARY, png, txt}, dir.path());
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    expectFiles(dir, after);
}

INSTANTIATE_TEST_SUITE_P(Scripts, FileNames,
                         testing::Values(NameCase{"czech", "čaj", "caj"},
                                         NameCase{"cyrillic", "жук", ""},
                                         NameCase{"chinese", "图片", ""}),
                         [](const testing::TestParamInfo<NameCase> &instance) {
                             return std::string(instance.param.script);
                         });

}  // namespace
