// Conversion of valid images: every colour type at each of its bit depths,
// interlaced and not, odd widths, palette and colour-key transparency.  The
// fixtures are encoded from known sample values and the expected table is
// formatted from those values, then compared with pixtab's output file byte
// for byte.

#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pixtab_test;

namespace {

// ------------------------------------------------------------ every format

struct FormatCase {
    int colorType;
    int bitDepth;
    uint32_t width;
    uint32_t height;
    bool interlaced;
    bool transparency;  // a tRNS chunk
};

std::string caseName(const FormatCase &c);

void PrintTo(const FormatCase &c, std::ostream *os) { *os << caseName(c); }

std::string colorTypeName(int colorType)
{
    switch (colorType) {
    case 0: return "grey";
    case 2: return "rgb";
    case 3: return "palette";
    case 4: return "greyalpha";
    case 6: return "rgba";
    default: return "type" + std::to_string(colorType);
    }
}

std::string caseName(const FormatCase &c)
{
    return colorTypeName(c.colorType) + std::to_string(c.bitDepth) + "_" +
           std::to_string(c.width) + "x" + std::to_string(c.height) +
           (c.interlaced ? "_adam7" : "_plain") + (c.transparency ? "_trns" : "");
}

std::vector<FormatCase> formatCases()
{
    struct Format {
        int colorType;
        int bitDepth;
    };
    const Format formats[] = {
        {0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16},
        {3, 1}, {3, 2}, {3, 4}, {3, 8},
        {4, 8}, {4, 16},
        {2, 8}, {2, 16},
        {6, 8}, {6, 16},
    };
    // 1x1 leaves most Adam7 passes empty; 33x9 fills all of them and, at
    // depths below 8, ends its rows inside a byte.
    const uint32_t sizes[][2] = {{1, 1}, {1, 6}, {7, 5}, {33, 9}};

    std::vector<FormatCase> cases;
    for (const Format &f : formats)
        for (const auto &size : sizes)
            for (bool interlaced : {false, true})
                cases.push_back({f.colorType, f.bitDepth, size[0], size[1], interlaced, false});
    // Rows of hundreds of KiB of text, longer than any block the table is
    // written in, so that a row is split between writes.
    for (const Format &f : formats)
        cases.push_back({f.colorType, f.bitDepth, 70001, 3, false, false});

    // Transparency adds nothing to the table: palette alpha entries and
    // grey or RGB colour keys.
    const Format transparent[] = {
        {3, 1}, {3, 2}, {3, 4}, {3, 8}, {0, 8}, {0, 16}, {2, 8}, {2, 16},
    };
    for (const Format &f : transparent)
        for (bool interlaced : {false, true})
            cases.push_back({f.colorType, f.bitDepth, 33, 9, interlaced, true});
    return cases;
}

class Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Formats, TableMatchesSampleValues)
{
    const FormatCase &c = GetParam();
    PngSpec picture = patternImage(c.colorType, c.bitDepth, c.width, c.height,
                                c.interlaced, c.colorType * 100 + c.bitDepth);
    if (c.transparency) {
        if (c.colorType == 3) {
            // Fewer alpha entries than palette entries, as is usual.
            const size_t entries = picture.palette.size() / 3;
            for (size_t i = 0; i < (entries + 1) / 2; i++)
                picture.trnsAlpha.push_back(static_cast<uint8_t>(i * 255 / entries));
        } else {
            // A key equal to the first pixel, so that pixel is transparent.
            const int channels = channelsOf(c.colorType);
            picture.trnsColor.assign(picture.samples.begin(), picture.samples.begin() + channels);
        }
    }
    expectConverts(encodePng(picture), expectedTable(picture));
}

INSTANTIATE_TEST_SUITE_P(AllColourTypesAndDepths, Formats,
                         testing::ValuesIn(formatCases()),
                         [](const testing::TestParamInfo<FormatCase> &instance) {
                             return caseName(instance.param);
                         });

// ------------------------------------------------------------ block edges

// pixtab assembles its table in blocks of this many bytes and writes each
// block whole; a token never straddles two blocks.
constexpr size_t kTableBlock = 128 * 1024;

// The bytes of a line end in the table: CR LF on Windows, LF elsewhere.
const size_t kLineEndBytes = textMode("\n").size();

// Images in which the text of one row, its line end included, ends one byte
// before the end of the first block, exactly at it, or one byte after it
// (on Linux the tokens fill the block and the line end starts the next one;
// on Windows the CR would fit and the LF not), and on Windows also one in
// which the tokens fill the block.  Row k of a table of width w with tokens
// of step bytes (space included) ends its tokens at (k + 1) * step * w +
// k * kLineEndBytes, so each case is the smallest k with an integer w; not
// every layout has every offset.
struct EdgeCase {
    std::string name;
    int colorType;
    int bitDepth;
    uint32_t width;
    uint32_t height;
};

void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

std::vector<EdgeCase> edgeCases()
{
    struct Layout {
        const char *name;
        int colorType;
        int bitDepth;
        size_t step;
    };
    const Layout layouts[] = {
        {"grey1", 0, 1, 2}, {"grey4", 0, 4, 3}, {"grey8", 0, 8, 4},
        {"greyalpha8", 4, 8, 5}, {"rgb8", 2, 8, 7}, {"rgba8", 6, 8, 9},
    };
    struct Edge {
        const char *name;
        size_t tokensEnd;  // offset in the first block where the tokens end
    };
    std::vector<Edge> edges = {
        {"ends_1_before", kTableBlock - kLineEndBytes - 1},
        {"ends_at", kTableBlock - kLineEndBytes},
        {"ends_1_after", kTableBlock - kLineEndBytes + 1},
    };
    if (kLineEndBytes > 1)
        edges.push_back({"tokens_fill", kTableBlock});
    std::vector<EdgeCase> cases;
    for (const Layout &layout : layouts)
        for (const auto &edge : edges)
            for (size_t k = 0; k < 256; k++) {
                const size_t perRow = (k + 1) * layout.step;
                const size_t tokens = edge.tokensEnd - k * kLineEndBytes;
                if (tokens % perRow != 0)
                    continue;
                const uint32_t width = static_cast<uint32_t>(tokens / perRow);
                // One row more, so that the next row begins at the edge.
                cases.push_back({std::string(layout.name) + "_row" + std::to_string(k) + "_" +
                                     edge.name + "_block_end",
                                 layout.colorType, layout.bitDepth, width,
                                 static_cast<uint32_t>(k + 2)});
                break;
            }
    return cases;
}

class BlockEdges : public testing::TestWithParam<EdgeCase> {};

TEST_P(BlockEdges, TableIsWhole)
{
    const EdgeCase &c = GetParam();
    PngSpec picture = patternImage(c.colorType, c.bitDepth, c.width, c.height, false, 3);
    expectConverts(encodePng(picture), expectedTable(picture));
}

INSTANTIATE_TEST_SUITE_P(FirstBlock, BlockEdges, testing::ValuesIn(edgeCases()),
                         [](const testing::TestParamInfo<EdgeCase> &instance) {
                             return instance.param.name;
                         });

// ------------------------------------------------------------ literal tables

struct LiteralCase {
    const char *name;
    PngSpec picture;
    const char *table;
};

std::vector<LiteralCase> literalCases()
{
    return {
        {"grey8", pictureOf(0, 8, 3, 2, {0, 7, 255, 128, 64, 1}),
         "000 007 255 \n128 064 001 \n"},
        {"grey8_adam7", pictureOf(0, 8, 3, 2, {0, 7, 255, 128, 64, 1}, true),
         "000 007 255 \n128 064 001 \n"},
        {"grey1_across_a_byte", pictureOf(0, 1, 9, 1, {1, 0, 1, 1, 0, 0, 0, 1, 1}),
         "1 0 1 1 0 0 0 1 1 \n"},
        {"grey2", pictureOf(0, 2, 4, 1, {3, 2, 1, 0}), "3 2 1 0 \n"},
        {"grey4", pictureOf(0, 4, 3, 1, {0, 9, 15}), "00 09 15 \n"},
        {"grey16_high_byte", pictureOf(0, 16, 3, 1, {0x12ff, 0x00ff, 0xff00}),
         "018 000 255 \n"},
        {"palette2", pictureOf(3, 2, 4, 1, {3, 0, 1, 2}), "3 0 1 2 \n"},
        {"palette4", pictureOf(3, 4, 2, 2, {15, 0, 10, 5}), "15 00 \n10 05 \n"},
        {"palette8", pictureOf(3, 8, 2, 1, {255, 9}), "255 009 \n"},
        {"greyalpha8", pictureOf(4, 8, 1, 1, {255, 128}), "ff80 \n"},
        {"greyalpha16", pictureOf(4, 16, 1, 1, {0x0aff, 0xf001}), "0af0 \n"},
        {"rgb8", pictureOf(2, 8, 2, 1, {255, 0, 0, 0, 0, 255}), "ff0000 0000ff \n"},
        {"rgb16", pictureOf(2, 16, 1, 1, {0xab01, 0xcdff, 0x0080}), "abcd00 \n"},
        {"rgba8", pictureOf(6, 8, 1, 1, {171, 205, 239, 1}), "abcdef01 \n"},
        {"rgba16", pictureOf(6, 16, 1, 2, {0xffff, 0x0000, 0x10ef, 0x7f80,
                                         0x0102, 0x0304, 0x0506, 0x0708}),
         "ff00107f \n01030507 \n"},
    };
}

void PrintTo(const LiteralCase &c, std::ostream *os) { *os << c.name; }

class Literal : public testing::TestWithParam<LiteralCase> {};

TEST_P(Literal, ExactTable)
{
    const LiteralCase &c = GetParam();
    expectConverts(encodePng(c.picture), c.table);
}

INSTANTIATE_TEST_SUITE_P(SmallImages, Literal, testing::ValuesIn(literalCases()),
                         [](const testing::TestParamInfo<LiteralCase> &instance) {
                             return std::string(instance.param.name);
                         });

// The generated cases above rest on expectedTable(); it has to agree with
// every hand-written table.
TEST(ExpectedTable, AgreesWithHandWrittenTables)
{
    for (const LiteralCase &c : literalCases())
        EXPECT_EQ(expectedTable(c.picture), c.table) << c.name;
    EXPECT_EQ(std::string(literalCases()[0].table).size(), 26u);
}

// The table file is a text file: its lines end in CR LF on Windows, as
// Windows programs expect, and in LF elsewhere.  Spelled out byte by byte,
// so that this pins down textMode, which every other expected table and
// message goes through, and run without an output name, so the table goes
// to the default "vystup.txt".
TEST(TextFile, HasThePlatformsLineEnds)
{
    const std::string table = kWindows ? "000 007 255 \r\n128 064 001 \r\n"  // 28 bytes
                                       : "000 007 255 \n128 064 001 \n";     // 26 bytes
    TempDir dir;
    writeFile(dir / "in.png", encodePng(pictureOf(0, 8, 3, 2, {0, 7, 255, 128, 64, 1})));
    RunResult run = runProgram({PIXTAB_BINARY, "in.png"}, dir.path());
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(dir / "vystup.txt"), table);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.png", "vystup.txt"}));
}

// ------------------------------------------------------------ seed corpus

// The fuzzer's seed files (fuzz/corpus): one of each layout, made by an
// encoder of their own that filters each row with the next of the five
// filter types, some with ancillary chunks or image data split over
// several chunks.  Their sample values are not known here, so the table is
// checked for its shape: one line per row, per pixel one token of the
// layout's width in the layout's digits, then a space.
class SeedCorpus : public testing::TestWithParam<std::string> {};

TEST_P(SeedCorpus, ConvertsToATableOfItsLayout)
{
    const std::string png = readFile(std::string(PIXTAB_CORPUS_DIR) + "/" + GetParam());
    const std::string ihdr = splitChunks(png).at(0).data;
    const uint32_t width = readBe32(ihdr, 0);
    const uint32_t height = readBe32(ihdr, 4);
    const int bitDepth = static_cast<unsigned char>(ihdr.at(8));
    const int colorType = static_cast<unsigned char>(ihdr.at(9));

    TempDir dir;
    writeFile(dir / "in.png", png);
    RunResult run = runProgram({PIXTAB_BINARY, "in.png", "out.txt"}, dir.path());
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    // Every digit of the layout becomes '#'; anything else stays.
    const std::string digits = decimalTokens(colorType) ? "0123456789" : "0123456789abcdef";
    std::string shape = readFile(dir / "out.txt");
    for (char &c : shape)
        if (digits.find(c) != std::string::npos)
            c = '#';
    std::string row;
    for (uint32_t x = 0; x < width; x++)
        row += std::string(static_cast<size_t>(tokenWidth(colorType, bitDepth)), '#') + ' ';
    std::string expected;
    for (uint32_t y = 0; y < height; y++)
        expected += row + '\n';
    EXPECT_EQ(shape, textMode(expected));
}

INSTANTIATE_TEST_SUITE_P(FuzzSeeds, SeedCorpus, testing::ValuesIn(listDir(PIXTAB_CORPUS_DIR)),
                         [](const testing::TestParamInfo<std::string> &instance) {
                             std::string name = instance.param.substr(0, instance.param.find('.'));
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

}  // namespace
