// The PNG fixtures of support.h: files written by libpng from known sample
// values, the tables expected of them, and chunk surgery for broken files.

#include "support.h"

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pixtab_test {

// ================================================================ images

int channelsOf(int colorType)
{
    // The values are PNG's colour types: 0 grey, 2 RGB, 3 palette index, 4 grey with alpha, 6
    // RGBA. Any other value, such as 1 or 5, throws.
    switch (colorType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: throw std::invalid_argument("unknown colour type");
    }
}

namespace {

// bytes collects the encoded file through appendBytes. error keeps libpng's last message for the
// exception in encodePng, cut to 255 characters.
struct WriteState {
    std::string bytes;
    char error[256] = {0};
};

// This is libpng's write callback. Its io pointer is the WriteState that runLibpngWriter hands to
// png_set_write_fn.
void appendBytes(png_structp png, png_bytep data, size_t length)
{
    auto *state = static_cast<WriteState *>(png_get_io_ptr(png));
    state->bytes.append(reinterpret_cast<const char *>(data), length);
}

// The output is an in-memory string, so a flush has nothing to do.
void flushNothing(png_structp) {}

// libpng's error handler must not return. After copying the message, png_longjmp jumps back to the
// setjmp in runLibpngWriter.
void recordError(png_structp png, png_const_charp message)
{
    auto *state = static_cast<WriteState *>(png_get_error_ptr(png));
    std::snprintf(state->error, sizeof state->error, "%s", message);
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

// Everything libpng needs, prepared before the setjmp below so that the
// function holding it has no object with a destructor.
struct WriteJob {
    // The picture is only borrowed. rows points at encodePng's rowData, one pointer per image row,
    // so rowData must outlive the write.
    const PngSpec *picture;
    png_bytep *rows;
    // palette and trnsAlpha are borrowed from encodePng's vectors. Each is used only together with
    // its count, paletteSize or trnsCount.
    const png_color *palette;
    int paletteSize;
    const png_byte *trnsAlpha;
    int trnsCount;
    // trnsColor is read only when hasTrnsColor is set.
    png_color_16 trnsColor;
    bool hasTrnsColor;
};

// Returns false when a struct cannot be made or libpng reports an error. state.error stays empty
// in the first case and holds libpng's text in the second.
bool runLibpngWriter(const WriteJob &job, WriteState &state)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state,
                                              recordError, ignoreWarning);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // setjmp returns nonzero only when recordError jumps back. Both structs are then freed, and
    // the failure is reported.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    const PngSpec &picture = *job.picture;
    png_set_write_fn(png, &state, appendBytes, flushNothing);
    // Raises libpng's width and height limits to the format's maximum, so large fixture sizes are
    // not refused by libpng's defaults.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth,
                 picture.colorType,
                 picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // PLTE is written only when a palette was given. pictureOf supplies one for colour type 3.
    if (job.paletteSize > 0)
        png_set_PLTE(png, info, job.palette, job.paletteSize);
    // tRNS holds either one alpha per palette entry or a single transparent colour.
    if (job.trnsCount > 0 || job.hasTrnsColor)
        png_set_tRNS(png, info, job.trnsAlpha, job.trnsCount,
                     job.hasTrnsColor ? &job.trnsColor : nullptr);
    png_write_info(png, info);
    // For Adam7 this makes png_write_image write all seven passes from the full rows. Without
    // interlacing there is a single pass.
    png_set_interlace_handling(png);
    png_write_image(png, job.rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// One row of the image in PNG's own layout: samples of fewer than 8 bits
// packed from the most significant bit, 16-bit samples big-endian.
std::vector<png_byte> packRow(const PngSpec &picture, uint32_t y)
{
    // perRow is the number of samples in a row, for example 9 for an RGB image three pixels wide.
    const size_t perRow = static_cast<size_t>(picture.width) * channelsOf(picture.colorType);
    const uint16_t *src = picture.samples.data() + y * perRow;
    std::vector<png_byte> row;
    if (picture.bitDepth < 8) {
        // Bits are rounded up to whole bytes. Five grey samples of depth 2 make 10 bits, so 2
        // bytes.
        row.assign((perRow * picture.bitDepth + 7) / 8, 0);
        for (size_t i = 0; i < perRow; i++) {
            size_t bit = i * picture.bitDepth;
            // At depth 2, sample 1 starts at bit 2 and gets shift 8-2-2=4, landing in bits 5..4.
            // Sample 3 gets shift 0.
            int shift = 8 - picture.bitDepth - static_cast<int>(bit % 8);
            row[bit / 8] = static_cast<png_byte>(row[bit / 8] | (src[i] << shift));
        }
    } else if (picture.bitDepth == 8) {
        for (size_t i = 0; i < perRow; i++)
            row.push_back(static_cast<png_byte>(src[i]));
    } else {
        for (size_t i = 0; i < perRow; i++) {
            // Samples are split big-endian: 0x1234 becomes 0x12 then 0x34.
            row.push_back(static_cast<png_byte>(src[i] >> 8));
            row.push_back(static_cast<png_byte>(src[i] & 0xff));
        }
    }
    return row;
}

}  // namespace

// Checks the spec, packs every row, fills a WriteJob and runs libpng. A spec that does not fit
// throws invalid_argument; a libpng failure throws runtime_error.
std::string encodePng(const PngSpec &picture)
{
    const int channels = channelsOf(picture.colorType);
    const size_t count = static_cast<size_t>(picture.width) * picture.height * channels;
    if (picture.samples.size() != count)
        throw std::invalid_argument("sample count does not match the size");
    // maxValue is 15 for depth 4 and 65535 for depth 16; the shift stays in range of unsigned.
    const unsigned maxValue = (1u << picture.bitDepth) - 1;
    for (uint16_t v : picture.samples)
        if (v > maxValue)
            throw std::invalid_argument("sample out of range for the depth");
    if (picture.palette.size() % 3 != 0)
        throw std::invalid_argument("palette is not r,g,b triples");

    // rows holds pointers into rowData, which lives until the write has finished.
    std::vector<std::vector<png_byte>> rowData;
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < picture.height; y++)
        rowData.push_back(packRow(picture, y));
    for (auto &row : rowData)
        rows.push_back(row.data());

    std::vector<png_color> palette;
    // Groups the flat bytes into png_color entries, three at a time.
    for (size_t i = 0; i + 2 < picture.palette.size(); i += 3)
        palette.push_back({picture.palette[i], picture.palette[i + 1], picture.palette[i + 2]});

    WriteJob job{};
    job.picture = &picture;
    job.rows = rows.data();
    job.palette = palette.data();
    job.paletteSize = static_cast<int>(palette.size());
    job.trnsAlpha = picture.trnsAlpha.data();
    job.trnsCount = static_cast<int>(picture.trnsAlpha.size());
    // A trnsColor of size 1 is a grey key and size 3 an RGB key. Any other size writes no
    // transparent colour.
    if (picture.trnsColor.size() == 1) {
        job.trnsColor.gray = picture.trnsColor[0];
        job.hasTrnsColor = true;
    } else if (picture.trnsColor.size() == 3) {
        job.trnsColor.red = picture.trnsColor[0];
        job.trnsColor.green = picture.trnsColor[1];
        job.trnsColor.blue = picture.trnsColor[2];
        job.hasTrnsColor = true;
    }

    WriteState state;
    if (!runLibpngWriter(job, state))
        throw std::runtime_error(std::string("libpng could not write: ") + state.error);
    return state.bytes;
}

// For colour type 3 the palette gets 2^bitDepth entries computed from the index. Index 2 gives
// (79, 253, 182); index 3 gives (116, 252, 17), since 273 wraps in uint8_t. Other colour types get
// no palette.
PngSpec pictureOf(int colorType, int bitDepth, uint32_t width, uint32_t height,
                  std::vector<uint16_t> samples, bool interlaced)
{
    PngSpec picture;
    picture.colorType = colorType;
    picture.bitDepth = bitDepth;
    picture.width = width;
    picture.height = height;
    picture.interlaced = interlaced;
    picture.samples = std::move(samples);
    if (colorType == 3) {
        const unsigned entries = 1u << bitDepth;
        for (unsigned i = 0; i < entries; i++) {
            picture.palette.push_back(static_cast<uint8_t>(i * 37 + 5));
            picture.palette.push_back(static_cast<uint8_t>(255 - i));
            picture.palette.push_back(static_cast<uint8_t>(i * 91));
        }
    }
    return picture;
}

// Samples come from a generator seeded only by seed, so the same arguments always give the same
// image.
PngSpec patternImage(int colorType, int bitDepth, uint32_t width,
                     uint32_t height, bool interlaced, unsigned seed)
{
    const size_t count = static_cast<size_t>(width) * height * channelsOf(colorType);
    const uint32_t maxValue = (1u << bitDepth) - 1;
    uint32_t state = 0x9e3779b9u ^ (seed * 2654435761u);
    auto next = [&state]() {
        // This is a linear congruential step; unsigned arithmetic wraps mod 2^32. The upper 24
        // bits are returned.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    std::vector<uint16_t> samples(count);
    for (size_t i = 0; i < count; i++) {
        if (bitDepth == 16) {
            // High and low byte always differ, so a program that keeps the
            // low byte, or rounds, gives another table.
            uint32_t high = next() % 256;
            // low is high plus 1 to 255, mod 256, so it never equals high. For example, high 255
            // with next()%255 == 0 gives low 0.
            uint32_t low = (high + 1 + next() % 255) % 256;
            samples[i] = static_cast<uint16_t>(high << 8 | low);
        } else {
            // The sample is taken mod maxValue+1, for example mod 256 at depth 8.
            samples[i] = static_cast<uint16_t>(next() % (maxValue + 1));
        }
    }
    // Every non-empty image holds both the smallest and the largest sample value.
    if (count > 0) {
        samples[0] = 0;
        samples[count - 1] = static_cast<uint16_t>(maxValue);
    }
    // count > 2 keeps this write from replacing the maximum just put in the last sample.
    if (count > 2 && bitDepth == 16)
        samples[1] = 0x00ff;  // cut to its high byte this is 0

    return pictureOf(colorType, bitDepth, width, height, std::move(samples), interlaced);
}

// Grey and palette samples are written in decimal, every other colour type in hex.
bool decimalTokens(int colorType)
{
    return colorType == 0 || colorType == 3;
}

// The decimal width fits the largest value: 1 digit for depths 1 and 2 (up to 3), 2 for depth 4
// (15), and 3 otherwise (255, since 16-bit samples are cut to their high byte). Hex uses two
// digits per channel, so 8 for RGBA.
int tokenWidth(int colorType, int bitDepth)
{
    if (decimalTokens(colorType))
        return bitDepth <= 2 ? 1 : bitDepth == 4 ? 2 : 3;
    return 2 * channelsOf(colorType);
}

// Each pixel's channel tokens are joined, then followed by a space, and each row ends in a
// newline. RGB 8-bit (255,0,16) gives "ff0010 ", and grey depth 4 with value 7 gives "07 ". at()
// throws if samples are too few.
std::string expectedTable(const PngSpec &picture)
{
    const int channels = channelsOf(picture.colorType);
    const bool decimal = decimalTokens(picture.colorType);
    const int digits = tokenWidth(picture.colorType, picture.bitDepth);

    std::string table;
    char buffer[16];
    size_t i = 0;
    for (uint32_t y = 0; y < picture.height; y++) {
        for (uint32_t x = 0; x < picture.width; x++) {
            for (int c = 0; c < channels; c++, i++) {
                unsigned value = picture.samples.at(i);
                // Only the high byte of a 16-bit sample is kept: 0x1234 is written as "12" in hex
                // or "018" in decimal.
                if (picture.bitDepth == 16)
                    value >>= 8;
                if (decimal)
                    std::snprintf(buffer, sizeof buffer, "%0*u", digits, value);
                else
                    std::snprintf(buffer, sizeof buffer, "%02x", value);
                table += buffer;
            }
            table += ' ';
        }
        table += '\n';
    }
    return table;
}

// ================================================================ chunks

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

static std::string be32(uint32_t value)
{
    std::string bytes(4, '\0');
    bytes[0] = static_cast<char>(value >> 24);
    bytes[1] = static_cast<char>(value >> 16);
    bytes[2] = static_cast<char>(value >> 8);
    bytes[3] = static_cast<char>(value);
    return bytes;
}

// The caller must make sure four bytes exist at at. splitChunks checks this first.
uint32_t readBe32(const std::string &bytes, size_t at)
{
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + k])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// As PNG requires, the CRC covers the type and the data but not the length field.
static uint32_t chunkCrc(const std::string &type, const std::string &data)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(type.data()), static_cast<uInt>(type.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    return static_cast<uint32_t>(crc);
}

// A chunk is length, type, data, then CRC. IEND with no data is 12 bytes.
std::string chunkBytes(const std::string &type, const std::string &data)
{
    return be32(static_cast<uint32_t>(data.size())) + type + data +
           be32(chunkCrc(type, data));
}

// CRCs are not checked. Reading stops at IEND, so bytes after it are ignored. offset is where the
// chunk's length field starts.
std::vector<Chunk> splitChunks(const std::string &png)
{
    if (png.compare(0, kPngSignature.size(), kPngSignature) != 0)
        throw std::invalid_argument("no PNG signature");
    std::vector<Chunk> chunks;
    size_t at = kPngSignature.size();
    while (at < png.size()) {
        // 12 bytes make up the length, type and CRC fields that every chunk has.
        if (png.size() - at < 12)
            throw std::invalid_argument("chunk header cut short");
        uint32_t length = readBe32(png, at);
        // At least 12 bytes remain at this point, so the subtraction cannot wrap, and at+12+length
        // is never computed where it could overflow.
        if (png.size() - at - 12 < length)
            throw std::invalid_argument("chunk data cut short");
        Chunk chunk;
        chunk.type = png.substr(at + 4, 4);
        chunk.data = png.substr(at + 8, length);
        chunk.offset = at;
        chunks.push_back(chunk);
        at += 12 + length;
        if (chunk.type == "IEND")
            break;
    }
    return chunks;
}

// Lengths and CRCs are computed again, so chunks whose data was edited still make a file with
// valid CRCs.
std::string joinChunks(const std::vector<Chunk> &chunks)
{
    std::string png = kPngSignature;
    for (const Chunk &chunk : chunks)
        png += chunkBytes(chunk.type, chunk.data);
    return png;
}

// occurrence counts from 1. The CRC ends 8 bytes plus the data past offset, plus 3. Flipping the
// low bit of that last byte breaks only the CRC.
std::string withBadCrc(const std::string &png, const std::string &type, int occurrence)
{
    int seen = 0;
    for (const Chunk &chunk : splitChunks(png))
        if (chunk.type == type && ++seen == occurrence) {
            std::string out = png;
            const size_t lastCrcByte = chunk.offset + 8 + chunk.data.size() + 3;
            out[lastCrcByte] = static_cast<char>(out[lastCrcByte] ^ 0x01);
            return out;
        }
    throw std::logic_error("no chunk " + type + " number " + std::to_string(occurrence));
}

// The 13 IHDR bytes are built directly, so tests can write values for compression, filter or
// interlace that libpng would refuse.
std::string ihdrData(uint32_t width, uint32_t height, int bitDepth,
                     int colorType, int compression, int filter, int interlace)
{
    std::string data = be32(width) + be32(height);
    data += static_cast<char>(bitDepth);
    data += static_cast<char>(colorType);
    data += static_cast<char>(compression);
    data += static_cast<char>(filter);
    data += static_cast<char>(interlace);
    return data;
}

// The file has one IDAT chunk holding idatData as given; callers pass zlib data, for example from
// zlibCompress.
std::string pngOfChunks(const std::string &ihdr, const std::string &idatData)
{
    return kPngSignature + chunkBytes("IHDR", ihdr) + chunkBytes("IDAT", idatData) +
           chunkBytes("IEND", "");
}

std::string zlibCompress(const std::string &data, int level)
{
    // compressBound gives the worst-case size. out is then cut to what compress2 actually wrote.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(&out[0]), &size,
                  reinterpret_cast<const Bytef *>(data.data()),
                  static_cast<uLong>(data.size()), level) != Z_OK)
        throw std::runtime_error("zlib compress failed");
    out.resize(size);
    return out;
}

}  // namespace pixtab_test
