// The table writer's layouts against a plain formatter of one token at a
// time: every path the build can take (the SSE2 one where there is SSE2,
// and the portable one everywhere), each with either line end, for rows of
// every width around the vector and group sizes and rows wider than a
// block.  The program's source is compiled in, so these are its own
// functions; the images are made in memory, exactly as large as they are,
// so that a sanitizer build sees any read past the pixels or store past
// the block's slack.

// Of the program it uses only the writer.
#define PIXTAB_NO_ENTRY_POINT
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "../pixtab.cpp"
#pragma GCC diagnostic pop

#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace pixtab_test;

namespace {

// A writer as saveTXT calls it, with the line end given: the precision
// digits for the decimal layouts, the channels for the hexadecimal ones.
using Writer = void (*)(FILE *, const ImagePNG &, int32_t, char *, const char *);

// A layout by the images that take it: their colour type and the largest
// bit depth that gives it, whose samples run through every token.
struct Layout {
    const char *name;
    int colorType;
    int bitDepth;
};

const Layout kLayouts[] = {
    {"dec1", 0, 2}, {"dec2", 0, 4}, {"dec3", 0, 8}, {"hex2", 4, 8}, {"hex3", 2, 8}, {"hex4", 6, 8},
};

struct Path {
    const char *name;
    Writer decimal;
    Writer hex;
};

const Path kPaths[] = {
    {"portable", writeTablePalDec<false>, writeTableHex<false>},
#ifdef __SSE2__
    {"sse2", writeTablePalDec<true>, writeTableHex<true>},
#endif
};

struct Case {
    Layout layout;
    Path path;
    const char *line_end;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.layout.name << "_" << c.path.name; }

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (const Layout &layout : kLayouts)
        for (const Path &path : kPaths)
            for (const char *line_end : {"\n", "\r\n"})
                cases.push_back({layout, path, line_end});
    return cases;
}

// table with each "\n" made line_end.
std::string withLineEnds(const std::string &table, const char *line_end)
{
    std::string out;
    for (char c : table) {
        if (c == '\n')
            out += line_end;
        else
            out += c;
    }
    return out;
}

// What the writer of c writes to the file at path for an image of width by
// height pixels, compared with the reference; samples run through every
// value the layout takes, in an order that differs from row to row.
void expectSameTable(const Case &c, size_t width, size_t height, const std::string &path)
{
    const bool decimal = decimalTokens(c.layout.colorType);
    const size_t channels = static_cast<size_t>(channelsOf(c.layout.colorType));
    std::vector<uint16_t> samples(width * height * channels);
    uint32_t state = static_cast<uint32_t>(width * 131 + height);
    for (uint16_t &sample : samples) {
        state = state * 1103515245u + 12345u;
        sample = static_cast<uint16_t>((state >> 16) % (1u << c.layout.bitDepth));
    }
    // A buffer of exactly the image's size, as loadPNG allocates it.
    unsigned char *pixels = new unsigned char[samples.size()];
    std::copy(samples.begin(), samples.end(), pixels);
    ImagePNG image{static_cast<int32_t>(width), static_cast<int32_t>(height), 8, 0, pixels};
    char *block = new char[kBlockSize + kBlockSlack];

    FILE *file = openFile(path.c_str(), "wb");
    if (file != nullptr) {
        if (decimal)
            c.path.decimal(file, image, tokenWidth(c.layout.colorType, c.layout.bitDepth), block,
                           c.line_end);
        else
            c.path.hex(file, image, static_cast<int32_t>(channels), block, c.line_end);
        EXPECT_FALSE(ferror(file));
        EXPECT_EQ(fclose(file), 0);
    }
    delete[] block;
    delete[] pixels;
    ASSERT_NE(file, nullptr) << path;

    std::string table = readFile(path);
    std::string expected = withLineEnds(
        expectedTable(pictureOf(c.layout.colorType, c.layout.bitDepth, static_cast<uint32_t>(width),
                                static_cast<uint32_t>(height), samples)),
        c.line_end);
    ASSERT_EQ(table.size(), expected.size()) << width << "x" << height;
    // The first difference only, not megabytes of table.
    size_t at = static_cast<size_t>(
        std::mismatch(table.begin(), table.end(), expected.begin()).first - table.begin());
    EXPECT_EQ(at, table.size()) << width << "x" << height << ": differs at byte " << at << ": "
                                << table.substr(at, 40) << " for " << expected.substr(at, 40);
}

class Layouts : public testing::TestWithParam<Case> {};

// Widths 0 to 70 take every remainder of the groups of 4, 8 and 16 pixels
// and a few whole groups before it; several rows check where one row ends
// and the next begins.
TEST_P(Layouts, NarrowRowsMatchTheReference)
{
    TempDir dir;
    for (size_t height : {1, 2, 3})
        for (size_t width = 0; width <= 70; width++)
            expectSameTable(GetParam(), width, height, dir / "table.txt");
}

// Rows longer than a block end blocks mid-row, and groups at a block's end
// are cut short there; the odd width moves where each block ends.
TEST_P(Layouts, RowsWiderThanABlockMatchTheReference)
{
    TempDir dir;
    for (size_t height : {1, 3})
        expectSameTable(GetParam(), kBlockSize + 13, height, dir / "table.txt");
}

std::string caseName(const testing::TestParamInfo<Case> &info)
{
    return std::string(info.param.layout.name) + "_" + info.param.path.name +
           (info.param.line_end[0] == '\r' ? "_CRLF" : "_LF");
}

INSTANTIATE_TEST_SUITE_P(Writer, Layouts, testing::ValuesIn(allCases()), caseName);

}  // namespace
