// The expectations of support.h: pixtab run on a file, and what it must
// print, write and leave behind, checked with GoogleTest's assertions in
// this platform's text mode (textMode).

#include "support.h"

#include "messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pixtab_test {

std::string textMode(const std::string &text)
{
    // Elsewhere text mode changes nothing. On Windows "a\nb" becomes "a\r\nb"; a "\r\n" already in
    // text would become "\r\r\n".
    if (!kWindows)
        return text;
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Shared body of expectConverts and expectConvertsWithMessages. A failed ASSERT returns from here,
// so nothing is checked after a failed run or a missing out.txt.
static void expectConversion(const std::string &png, const std::string &table,
                             const std::string &err, const RunLimits &limits)
{
    TempDir dir;
    writeFile(dir / "in.png", png);
    RunResult run = runProgram({PIXTAB_BINARY, "in.png", "out.txt"}, dir.path(), limits);
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, err);
    ASSERT_TRUE(pathExists(dir / "out.txt"));
    const std::string written = readFile(dir / "out.txt");
    const std::string expected = textMode(table);
    // Tables of up to 4096 bytes go through EXPECT_EQ, which prints both; longer ones report only
    // their sizes and a short message, to keep the failure readable.
    if (expected.size() <= 4096) {
        EXPECT_EQ(written, expected);
    } else {
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected) << "the table differs from the expected one";
    }
    // Only in.png and out.txt may remain afterwards: no extra or temporary files.
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.png", "out.txt"}));
}

void expectConverts(const std::string &png, const std::string &table,
                    const RunLimits &limits)
{
    expectConversion(png, table, "", limits);
}

void expectConvertsWithMessages(const std::string &png, const std::string &table,
                           const std::string &err)
{
    expectConversion(png, table, err, {});
}

void expectRunFails(const std::string &dir, const std::vector<std::string> &args,
                    const std::string &err, const RunLimits &limits)
{
    // argv[0] must be the program's path, because runProgram uses no shell and does no PATH
    // search.
    std::vector<std::string> argv{PIXTAB_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult run = runProgram(argv, dir, limits);
    // A signal stops the checks here, and the status must be exactly 1, not merely nonzero.
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, err);
}

void expectFails(const std::string &png, const std::string &err, const RunLimits &limits)
{
    TempDir dir;
    writeFile(dir / "in.png", png);
    writeFile(dir / "out.txt", kKept);
    // Both runs share one directory, so the default-output run also sees anything the first run
    // left behind.
    const std::vector<std::string> runs[] = {{"in.png", "out.txt"}, {"in.png"}};
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE("pixtab " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
        expectRunFails(dir.path(), args, err, limits);
    }
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.png", "out.txt"}));
    EXPECT_TRUE(readFile(dir / "in.png") == png) << "in.png was changed";
    EXPECT_EQ(readFile(dir / "out.txt"), kKept);
}

}  // namespace pixtab_test
