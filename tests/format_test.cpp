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

struct Layout {
    const char *name;
    bool decimal;
    int32_t digits_or_channels;
    unsigned largest;  // the largest sample that the layout's bit depths give
};

const Layout kLayouts[] = {
    {"dec1", true, 1, 3},      {"dec2", true, 2, 15},     {"dec3", true, 3, 255},
    {"hex2", false, 2, 255},   {"hex3", false, 3, 255},   {"hex4", false, 4, 255},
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

// The table of the samples, one snprintf per token.
std::string reference(const Layout &layout, const std::vector<unsigned char> &samples,
                      size_t width, size_t height, const char *line_end)
{
    size_t channels = layout.decimal ? 1 : static_cast<size_t>(layout.digits_or_channels);
    std::string table;
    char text[16];
    for (size_t y = 0; y < height; y++) {
        for (size_t x = 0; x < width; x++) {
            const unsigned char *pixel = &samples[(y * width + x) * channels];
            if (layout.decimal) {
                snprintf(text, sizeof text, "%.*u", layout.digits_or_channels, pixel[0]);
                table += text;
            } else {
                for (size_t c = 0; c < channels; c++) {
                    snprintf(text, sizeof text, "%.2x", pixel[c]);
                    table += text;
                }
            }
            table += ' ';
        }
        table += line_end;
    }
    return table;
}

// What the writer of c writes to the file at path for an image of width by
// height pixels, compared with the reference; samples run through every
// value the layout takes, in an order that differs from row to row.
void expectSameTable(const Case &c, size_t width, size_t height, const std::string &path)
{
    size_t channels = c.layout.decimal ? 1 : static_cast<size_t>(c.layout.digits_or_channels);
    std::vector<unsigned char> samples(width * height * channels);
    uint32_t state = static_cast<uint32_t>(width * 131 + height);
    for (unsigned char &sample : samples) {
        state = state * 1103515245u + 12345u;
        sample = static_cast<unsigned char>((state >> 16) % (c.layout.largest + 1));
    }
    // A buffer of exactly the image's size, as loadPNG allocates it.
    unsigned char *pixels = new unsigned char[samples.size()];
    std::copy(samples.begin(), samples.end(), pixels);
    ImagePNG image{static_cast<int32_t>(width), static_cast<int32_t>(height), 8, 0, pixels};
    char *block = new char[kBlockSize + kBlockSlack];

    FILE *file = openFile(path.c_str(), "wb");
    if (file != nullptr) {
        Writer writer = c.layout.decimal ? c.path.decimal : c.path.hex;
        writer(file, image, c.layout.digits_or_channels, block, c.line_end);
        EXPECT_FALSE(ferror(file));
        EXPECT_EQ(fclose(file), 0);
    }
    delete[] block;
    delete[] pixels;
    ASSERT_NE(file, nullptr) << path;

    std::string table = readFile(path);
    std::string expected = reference(c.layout, samples, width, height, c.line_end);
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
