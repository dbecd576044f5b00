// Damaged and hostile files.  Every one must end with exit status 1, the
// library's message and then "chyba pri cteni obrazku", nothing on stdout,
// no output file made and an existing output file left as it was.  (Files
// whose header claims too much are in limits_test.cpp.)  A few oddities
// that are still valid PNG must convert as usual.

#include "messages.h"
#include "support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace pixtab_test;

namespace {

// A palette image with a tRNS chunk whose image data is spread over three
// IDAT chunks, so that its chunk boundaries include ones inside the image
// data.
PngSpec paletteSpec()
{
    PngSpec picture = patternImage(3, 4, 33, 9, true, 7);
    picture.trnsAlpha = {0, 64, 128, 192, 255};
    return picture;
}

std::vector<Chunk> splitIdat(std::vector<Chunk> chunks, size_t parts)
{
    std::vector<Chunk> out;
    for (const Chunk &chunk : chunks) {
        if (chunk.type != "IDAT") {
            out.push_back(chunk);
            continue;
        }
        const size_t step = (chunk.data.size() + parts - 1) / parts;
        for (size_t at = 0; at < chunk.data.size(); at += step)
            out.push_back({"IDAT", chunk.data.substr(at, step)});
    }
    return out;
}

const std::string &palettePng()
{
    static const std::string png =
        joinChunks(splitIdat(splitChunks(encodePng(paletteSpec())), 3));
    return png;
}

// An 8-bit RGB image with enough data that its IDAT can be cut or damaged
// anywhere.
const std::string &rgbPng()
{
    static const std::string png = encodePng(patternImage(2, 8, 40, 20, false));
    return png;
}

// A 16-bit RGBA image with a single IDAT.
PngSpec rgbaSpec() { return patternImage(6, 16, 7, 5, false, 11); }

const std::string &rgbaPng()
{
    static const std::string png = encodePng(rgbaSpec());
    return png;
}

// png with the chunk of the given type (the first one) changed by edit; the
// CRCs are made right again unless keepCrc.
std::string editChunk(const std::string &png, const std::string &type,
                      const std::function<void(Chunk &)> &edit)
{
    std::vector<Chunk> chunks = splitChunks(png);
    for (Chunk &chunk : chunks)
        if (chunk.type == type) {
            edit(chunk);
            return joinChunks(chunks);
        }
    throw std::logic_error("no chunk " + type);
}

// Raw scanlines (filter byte 0) of a width x rows 8-bit grey image.
std::string greyScanlines(uint32_t width, uint32_t rows)
{
    std::string raw;
    for (uint32_t y = 0; y < rows; y++) {
        raw += '\0';
        for (uint32_t x = 0; x < width; x++)
            raw += static_cast<char>(x * 16 + y);
    }
    return raw;
}

// Raw scanlines of rows all-zero rows of rowBytes bytes each, filter type 0.
std::string blankRows(size_t rowBytes, size_t rows)
{
    std::string row(1 + rowBytes, '\0');
    std::string raw;
    for (size_t y = 0; y < rows; y++)
        raw += row;
    return raw;
}

// ------------------------------------------------------------ failures

struct HostileCase {
    std::string name;
    std::string bytes;  // the input file
    std::string err;  // everything on stderr
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

// Cuts of png at every chunk boundary and inside every part of each chunk:
// its length, its type, its data and its CRC.
void addTruncations(std::vector<HostileCase> &cases, const std::string &label,
                    const std::string &png)
{
    const std::vector<Chunk> chunks = splitChunks(png);
    cases.push_back({label + "_cut_in_signature", png.substr(0, 5), libpngError("Read Error")});
    std::map<std::string, int> seen;
    for (size_t i = 0; i < chunks.size(); i++) {
        const std::string name =
            label + "_cut_" + chunks[i].type + std::to_string(++seen[chunks[i].type]);
        const size_t at = chunks[i].offset;
        const size_t length = chunks[i].data.size();
        std::vector<std::pair<std::string, size_t>> cuts = {
            {"_before", at},
            {"_in_length", at + 2},
            {"_in_type", at + 6},
            {"_after_type", at + 8},
            {"_before_crc", at + 8 + length},
            {"_in_crc", at + 8 + length + 2},
        };
        if (length > 1)
            cuts.push_back({"_in_data", at + 8 + length / 2});
        for (const auto &[suffix, size] : cuts)
            cases.push_back({name + suffix, png.substr(0, size), libpngError("Read Error")});
    }
}

std::vector<HostileCase> hostileCases()
{
    std::vector<HostileCase> cases;
    addTruncations(cases, "palette", palettePng());
    addTruncations(cases, "rgba16", rgbaPng());

    const std::string &png = rgbaPng();
    const std::string idat = zlibCompress(greyScanlines(4, 3));
    auto header = [](uint32_t w, uint32_t h, int depth, int type, int compression = 0,
                     int filter = 0, int interlace = 0) {
        return ihdrData(w, h, depth, type, compression, filter, interlace);
    };
    // The first deflate block claims the reserved block type.
    auto badBlockType = [](Chunk &c) { c.data[2] = static_cast<char>(c.data[2] | 0x06); };
    auto invalidHeader = [](const std::string &warning) {
        return libpngWarning(warning) + libpngError("Invalid IHDR data");
    };

    const std::vector<HostileCase> fixed = {
        {"empty_file", "", libpngError("Read Error")},
        {"only_signature", kPngSignature, libpngError("Read Error")},
        {"text_file", "P2\n1 1\n255\n0\n", libpngError("Not a PNG file")},
        {"not_a_png", "just some text\n", libpngError("Not a PNG file")},
        {"rgb8_cut_IDAT1_in_data",
         [] {
             for (const Chunk &chunk : splitChunks(rgbPng()))
                 if (chunk.type == "IDAT")
                     return rgbPng().substr(0, chunk.offset + 8 + chunk.data.size() / 2);
             throw std::logic_error("no IDAT");
         }(),
         libpngError("Read Error")},

        // A CRC that does not match in a critical chunk.
        {"crc_IHDR", withBadCrc(png, "IHDR"), libpngError("IHDR: CRC error")},
        {"crc_PLTE", withBadCrc(palettePng(), "PLTE"), libpngError("PLTE: CRC error")},
        {"crc_IDAT", withBadCrc(png, "IDAT"), libpngError("IDAT: CRC error")},
        {"crc_third_IDAT", withBadCrc(palettePng(), "IDAT", 3),
         libpngError("IDAT: CRC error")},

        // Header fields that no image can have.
        {"zero_width", pngOfChunks(header(0, 3, 8, 0), idat),
         invalidHeader("Image width is zero in IHDR")},
        {"zero_height", pngOfChunks(header(4, 0, 8, 0), idat),
         invalidHeader("Image height is zero in IHDR")},
        {"width_over_31_bits", pngOfChunks(header(0x80000000u, 3, 8, 0), idat),
         libpngError("PNG unsigned integer out of range")},
        {"bit_depth_3", pngOfChunks(header(4, 3, 3, 0), idat),
         invalidHeader("Invalid bit depth in IHDR")},
        {"colour_type_5", pngOfChunks(header(4, 3, 8, 5), idat),
         invalidHeader("Invalid color type in IHDR")},
        {"rgb_depth_4", pngOfChunks(header(4, 3, 4, 2), idat),
         invalidHeader("Invalid color type/bit depth combination in IHDR")},
        {"palette_depth_16", pngOfChunks(header(4, 3, 16, 3), idat),
         invalidHeader("Invalid color type/bit depth combination in IHDR")},
        {"grey_alpha_depth_2", pngOfChunks(header(4, 3, 2, 4), idat),
         invalidHeader("Invalid color type/bit depth combination in IHDR")},
        {"compression_method_1", pngOfChunks(header(4, 3, 8, 0, 1), idat),
         invalidHeader("Unknown compression method in IHDR")},
        {"filter_method_1", pngOfChunks(header(4, 3, 8, 0, 0, 1), idat),
         libpngWarning("Unknown filter method in IHDR") +
             invalidHeader("Invalid filter method in IHDR")},
        {"interlace_method_2", pngOfChunks(header(4, 3, 8, 0, 0, 0, 2), idat),
         invalidHeader("Unknown interlace method in IHDR")},
        {"short_IHDR", pngOfChunks(header(4, 3, 8, 0).substr(0, 12), idat),
         libpngError("IHDR: invalid")},

        // Chunks missing or out of order.
        {"no_IHDR", kPngSignature + chunkBytes("IDAT", idat) + chunkBytes("IEND", ""),
         libpngError("IDAT: Missing IHDR before IDAT")},
        {"palette_without_PLTE",
         pngOfChunks(header(4, 3, 8, 3), idat),
         libpngError("IDAT: Missing PLTE before IDAT")},
        {"palette_without_PLTE_4x4", pngOfChunks(header(4, 4, 8, 3), zlibCompress(blankRows(4, 4))),
         libpngError("IDAT: Missing PLTE before IDAT")},
        {"no_IDAT", kPngSignature + chunkBytes("IHDR", header(4, 3, 8, 0)) + chunkBytes("IEND", ""),
         libpngError("IEND: out of place")},
        {"unknown_critical_chunk",
         png.substr(0, 33) + chunkBytes("CRIT", "xyz") + png.substr(33),
         libpngError("CRIT: unhandled critical chunk")},

        // The compressed stream: complete but too short for the image, cut
        // off, and damaged in several ways (with the chunk CRC right).
        {"stream_of_too_few_rows", pngOfChunks(header(4, 3, 8, 0), zlibCompress(greyScanlines(4, 2))),
         libpngError("Not enough image data")},
        {"stream_of_one_row_in_five",
         pngOfChunks(header(6, 5, 8, 2), zlibCompress(blankRows(18, 1), 9)),
         libpngError("Not enough image data")},
        {"stream_cut_off", pngOfChunks(header(4, 3, 8, 0), idat.substr(0, idat.size() / 2)),
         libpngError("Not enough image data")},
        {"stream_empty_IDAT", pngOfChunks(header(4, 3, 8, 0), ""),
         libpngError("Not enough image data")},
        {"stream_no_deflate_data_after_header",
         pngOfChunks(header(6, 5, 8, 2), std::string("\x78\x9c\xff\xff\xff\xff\x00\x11\x22", 9)),
         libpngError("IDAT: invalid block type")},
        {"stream_bad_block_type", editChunk(png, "IDAT", badBlockType),
         libpngError("IDAT: invalid block type")},
        {"rgb8_stream_bad_block_type", editChunk(rgbPng(), "IDAT", badBlockType),
         libpngError("IDAT: invalid block type")},
        {"stream_bad_header_check",
         editChunk(png, "IDAT", [](Chunk &c) { c.data[1] = static_cast<char>(c.data[1] ^ 0x01); }),
         libpngError("IDAT: incorrect header check")},
        {"stream_not_deflate",  // method 9 with a right header check
         editChunk(png, "IDAT", [](Chunk &c) { c.data[0] = 0x79; c.data[1] = 0x18; }),
         libpngError("IDAT: unknown compression method")},
        {"stream_bad_filter_type",
         pngOfChunks(header(4, 3, 8, 0), [] {
             std::string raw = greyScanlines(4, 3);
             raw[5] = 9;  // the second row's filter byte
             return zlibCompress(raw);
         }()),
         libpngError("bad adaptive filter value")},
        {"stream_bad_filter_type_first_row",
         pngOfChunks(header(6, 5, 8, 2), [] {
             std::string raw = blankRows(18, 5);
             raw[0] = 7;
             return zlibCompress(raw, 9);
         }()),
         libpngError("bad adaptive filter value")},
    };
    cases.insert(cases.end(), fixed.begin(), fixed.end());
    return cases;
}

class HostileInput : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, FailsCleanlyAndLeavesOutputAlone)
{
    expectFails(GetParam().bytes, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Damaged, HostileInput, testing::ValuesIn(hostileCases()),
                         [](const testing::TestParamInfo<HostileCase> &instance) {
                             return instance.param.name;
                         });

// ------------------------------------------------------------ length claims

// A chunk whose length field claims 1.5 GiB in a file of a few dozen
// bytes.  libpng would allocate and clear that much for a text or palette
// chunk before finding the file short; the program has it skip every chunk
// it does not need, unread.  With the address space capped far below the
// claim, a run that tries to allocate a tEXt or iTXt claim gets libpng's
// out-of-memory warnings and then misreads the file, so for those the
// exact messages show which happened; for the others they show that the
// file still fails cleanly.
struct LengthClaimCase {
    const char *chunk;
};

void PrintTo(const LengthClaimCase &c, std::ostream *os) { *os << c.chunk; }

class LengthClaim : public testing::TestWithParam<LengthClaimCase> {};

TEST_P(LengthClaim, IsNotAllocated)
{
    RunLimits limits;
    limits.addressSpace = size_t(256) << 20;
    if (const char *obstacle = limitsObstacle(limits))
        GTEST_SKIP() << obstacle;
    const std::string type = GetParam().chunk;
    const std::string claim = std::string("\x60\x00\x00\x00", 4) + type +
                              "keyword" + std::string(1, '\0') + "a little text";
    expectFails(kPngSignature + chunkBytes("IHDR", ihdrData(4, 4, 8, 0)) + claim,
                libpngWarning(type + ": chunk data is too large") + libpngError("Read Error"),
                limits);
}

INSTANTIATE_TEST_SUITE_P(ChunkTypes, LengthClaim,
                         testing::Values(LengthClaimCase{"tEXt"}, LengthClaimCase{"zTXt"},
                                         LengthClaimCase{"iTXt"}, LengthClaimCase{"sPLT"},
                                         LengthClaimCase{"prIv"}),
                         [](const testing::TestParamInfo<LengthClaimCase> &instance) {
                             return std::string(instance.param.chunk);
                         });

// ------------------------------------------------------------ still valid

struct OddCase {
    std::string name;
    std::string bytes;
    std::string table;  // with "\n" line ends
    std::string err;
};

void PrintTo(const OddCase &c, std::ostream *os) { *os << c.name; }

std::vector<OddCase> oddCases()
{
    const std::string &png = rgbaPng();
    const std::string table = expectedTable(rgbaSpec());
    const std::string paletteTable = expectedTable(paletteSpec());
    const std::vector<Chunk> chunks = splitChunks(png);

    // A private ancillary chunk before the image data and another after it.
    std::vector<Chunk> withPrivate;
    for (const Chunk &chunk : chunks) {
        if (chunk.type == "IDAT")
            withPrivate.push_back({"prIv", "private data before the image"});
        if (chunk.type == "IEND")
            withPrivate.push_back({"prIv", "private data after the image"});
        withPrivate.push_back(chunk);
    }
    // The image data in one-byte chunks, with an empty one among them.
    std::vector<Chunk> tinyIdat = splitIdat(chunks, 1u << 20);
    for (size_t i = 0; i < tinyIdat.size(); i++)
        if (tinyIdat[i].type == "IDAT") {
            tinyIdat.insert(tinyIdat.begin() + static_cast<long>(i) + 1, Chunk{"IDAT", ""});
            break;
        }
    // A damaged private chunk is only warned about.
    const std::string badPrivate = withBadCrc(joinChunks(withPrivate), "prIv");

    // Indices past the end of a four-entry palette: the table shows the
    // indices and libpng only warns.
    PngSpec shortPalette;
    shortPalette.colorType = 3;
    shortPalette.bitDepth = 4;
    shortPalette.width = 3;
    shortPalette.height = 1;
    shortPalette.samples = {0, 5, 15};
    shortPalette.palette = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};

    return {
        {"trailing_bytes_after_IEND", png + "trailing bytes that are no chunk", table, ""},
        {"trailing_chunk_after_IEND", png + chunkBytes("IDAT", "junk"), table, ""},
        {"private_chunks", joinChunks(withPrivate), table, ""},
        {"private_chunk_with_bad_crc", badPrivate, table, libpngWarning("prIv: CRC error")},
        {"one_byte_IDAT_chunks", joinChunks(tinyIdat), table, ""},
        {"palette_in_three_IDAT_chunks", palettePng(), paletteTable, ""},
        {"palette_index_beyond_palette", encodePng(shortPalette), "00 05 15 \n",
         libpngWarning("IDAT: Read palette index exceeding num_palette")},
    };
}

class OddButValid : public testing::TestWithParam<OddCase> {};

TEST_P(OddButValid, ConvertsAsUsual)
{
    const OddCase &c = GetParam();
    expectConvertsWithMessages(c.bytes, c.table, c.err);
}

INSTANTIATE_TEST_SUITE_P(Oddities, OddButValid, testing::ValuesIn(oddCases()),
                         [](const testing::TestParamInfo<OddCase> &instance) {
                             return instance.param.name;
                         });

}  // namespace
