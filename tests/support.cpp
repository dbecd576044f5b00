/*
 * Test support for a program that turns PNG files into text tables. It builds PNG bytes with
 * libpng from a PngSpec of raw samples, computes the table the program should write for them, and
 * edits chunk streams to make broken files. File helpers work on UTF-8 paths inside a TempDir that
 * removes itself even after a test took permissions away. runProgram checks a request and hands it
 * to startProgram, which has a Windows form and a POSIX form; it starts the program with pipes for
 * stdout and stderr and, on POSIX, optional resource limits, a user change and a wrapper. The
 * expect helpers write in.png into a fresh directory, run PIXTAB_BINARY there and check the exit
 * status, both streams, the output file and the directory listing.
 */
#include "support.h"

#include "messages.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#ifdef _WIN32
#include <windows.h>

#include <functional>
#include <thread>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace pixtab_test {

// Gives the bytes a text-mode write produces. When kWindows is true, each '\n' gets a '\r' before
// it, so "ab\n" becomes "ab\r\n". Otherwise the text comes back unchanged. Expected tables are
// compared through this.
std::string textMode(const std::string &text)
{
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

// ================================================================ images

int channelsOf(int colorType)
{
    // Maps a PNG colour type to its samples per pixel: grey (0) and palette (3) have one,
    // grey+alpha (4) two, RGB (2) three, RGBA (6) four. Any other type throws, so encodePng,
    // patternImage and expectedTable reject it too.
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

// Output buffer for one write, shared with libpng as both the io pointer and the error pointer;
// error keeps the last error message, truncated to 255 characters.
struct WriteState {
    std::string bytes;
    char error[256] = {0};
};

// libpng's write callback: every byte of the encoded file is appended here in memory, in the order
// libpng emits it.
void appendBytes(png_structp png, png_bytep data, size_t length)
{
    auto *state = static_cast<WriteState *>(png_get_io_ptr(png));
    state->bytes.append(reinterpret_cast<const char *>(data), length);
}

// Flush callback: nothing is buffered outside bytes, so there is nothing to flush.
void flushNothing(png_structp) {}

// Error callback: it keeps the message for encodePng's exception, then jumps back to the setjmp in
// runLibpngWriter instead of returning to libpng.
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
    const PngSpec *picture;
    png_bytep *rows;
    const png_color *palette;
    int paletteSize;
    const png_byte *trnsAlpha;
    int trnsCount;
    png_color_16 trnsColor;
    bool hasTrnsColor;
};

// Runs one libpng write and reports success; on failure state.error says why. Only pointers and
// plain structs live in this function, so the longjmp from recordError skips no destructor.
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
    // Every later libpng error lands here through recordError; both structs are freed before false
    // is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    const PngSpec &picture = *job.picture;
    png_set_write_fn(png, &state, appendBytes, flushNothing);
    // Lifts libpng's default width and height limits to the largest value PNG allows, so tests can
    // write images beyond those defaults.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth,
                 picture.colorType,
                 picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // IHDR, PLTE and tRNS must all be in the info struct before png_write_info writes the header
    // chunks.
    if (job.paletteSize > 0)
        png_set_PLTE(png, info, job.palette, job.paletteSize);
    if (job.trnsCount > 0 || job.hasTrnsColor)
        png_set_tRNS(png, info, job.trnsAlpha, job.trnsCount,
                     job.hasTrnsColor ? &job.trnsColor : nullptr);
    png_write_info(png, info);
    // Without this call png_write_image would write a single pass for an Adam7 image; with it
    // libpng writes the rows once for each pass.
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
    // Samples are stored row by row, then pixel by pixel, then channel by channel, so row y starts
    // at y * width * channels.
    const size_t perRow = static_cast<size_t>(picture.width) * channelsOf(picture.colorType);
    const uint16_t *src = picture.samples.data() + y * perRow;
    std::vector<png_byte> row;
    if (picture.bitDepth < 8) {
        // Example for grey, depth 2, width 3, samples 3,1,2: the row is (6+7)/8 = 1 byte, the
        // shifts are 6, 4 and 2, giving 192|16|8 = 0xD8.
        row.assign((perRow * picture.bitDepth + 7) / 8, 0);
        for (size_t i = 0; i < perRow; i++) {
            size_t bit = i * picture.bitDepth;
            int shift = 8 - picture.bitDepth - static_cast<int>(bit % 8);
            row[bit / 8] = static_cast<png_byte>(row[bit / 8] | (src[i] << shift));
        }
    } else if (picture.bitDepth == 8) {
        for (size_t i = 0; i < perRow; i++)
            row.push_back(static_cast<png_byte>(src[i]));
    } else {
        for (size_t i = 0; i < perRow; i++) {
            row.push_back(static_cast<png_byte>(src[i] >> 8));
            row.push_back(static_cast<png_byte>(src[i] & 0xff));
        }
    }
    return row;
}

}  // namespace

// Encodes a PngSpec as PNG bytes after checking it. A mismatch throws invalid_argument before
// libpng runs, and a libpng failure throws runtime_error carrying libpng's message.
std::string encodePng(const PngSpec &picture)
{
    const int channels = channelsOf(picture.colorType);
    const size_t count = static_cast<size_t>(picture.width) * picture.height * channels;
    if (picture.samples.size() != count)
        throw std::invalid_argument("sample count does not match the size");
    // For depth 16 this is 65535, so no 16-bit sample can fail; for depth 1 only 0 and 1 pass.
    const unsigned maxValue = (1u << picture.bitDepth) - 1;
    for (uint16_t v : picture.samples)
        if (v > maxValue)
            throw std::invalid_argument("sample out of range for the depth");
    if (picture.palette.size() % 3 != 0)
        throw std::invalid_argument("palette is not r,g,b triples");

    // rowData owns the packed rows and must outlive the write; rows takes its pointers only once
    // rowData is complete.
    std::vector<std::vector<png_byte>> rowData;
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < picture.height; y++)
        rowData.push_back(packRow(picture, y));
    for (auto &row : rowData)
        rows.push_back(row.data());

    // The flat r,g,b byte list becomes png_color entries; an empty palette leaves paletteSize 0,
    // so no PLTE chunk is written.
    std::vector<png_color> palette;
    for (size_t i = 0; i + 2 < picture.palette.size(); i += 3)
        palette.push_back({picture.palette[i], picture.palette[i + 1], picture.palette[i + 2]});

    // Value-initialisation leaves hasTrnsColor false and trnsColor zero unless they are set below.
    WriteJob job{};
    job.picture = &picture;
    job.rows = rows.data();
    job.palette = palette.data();
    job.paletteSize = static_cast<int>(palette.size());
    job.trnsAlpha = picture.trnsAlpha.data();
    job.trnsCount = static_cast<int>(picture.trnsAlpha.size());
    // One trnsColor value is a grey key and three are an RGB key; any other count writes no colour
    // key.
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

// Builds a PngSpec from its fields. For palette images (type 3) it adds 2^bitDepth entries, one
// for every index the depth can hold, so any in-range sample is a valid index. Entry colours are
// fixed functions of the index.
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

// Makes a deterministic image from seed: a linear congruential step drives every sample, so the
// same arguments give the same picture on every run.
PngSpec patternImage(int colorType, int bitDepth, uint32_t width,
                     uint32_t height, bool interlaced, unsigned seed)
{
    const size_t count = static_cast<size_t>(width) * height * channelsOf(colorType);
    const uint32_t maxValue = (1u << bitDepth) - 1;
    uint32_t state = 0x9e3779b9u ^ (seed * 2654435761u);
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        // Only the upper 24 bits of the state are used for each draw.
        return state >> 8;
    };
    std::vector<uint16_t> samples(count);
    for (size_t i = 0; i < count; i++) {
        if (bitDepth == 16) {
            // High and low byte always differ, so a program that keeps the
            // low byte, or rounds, gives another table.
            uint32_t high = next() % 256;
            // Example: high 10 and a draw of 254 give low (10+1+254)%256 = 9. Any draw from 0 to
            // 254 lands on a value other than high.
            uint32_t low = (high + 1 + next() % 255) % 256;
            samples[i] = static_cast<uint16_t>(high << 8 | low);
        } else {
            samples[i] = static_cast<uint16_t>(next() % (maxValue + 1));
        }
    }
    // The first sample is forced to 0 and the last to the depth's maximum, so every non-empty
    // image reaches both ends of its range.
    if (count > 0) {
        samples[0] = 0;
        samples[count - 1] = static_cast<uint16_t>(maxValue);
    }
    if (count > 2 && bitDepth == 16)
        samples[1] = 0x00ff;  // cut to its high byte this is 0

    return pictureOf(colorType, bitDepth, width, height, std::move(samples), interlaced);
}

// Grey and palette images get decimal tokens and the others get hexadecimal; tokenWidth and
// expectedTable share this choice.
bool decimalTokens(int colorType)
{
    return colorType == 0 || colorType == 3;
}

// Characters per pixel in a table. Decimal tokens have 1 digit for depth 1 or 2, 2 for depth 4,
// and 3 otherwise, because 8-bit values and 16-bit high bytes reach 255. Hex tokens have 2 digits
// per channel, so RGBA gives 8.
int tokenWidth(int colorType, int bitDepth)
{
    if (decimalTokens(colorType))
        return bitDepth <= 2 ? 1 : bitDepth == 4 ? 2 : 3;
    return 2 * channelsOf(colorType);
}

// Builds the text the program should write. A pixel's channel tokens run together, each pixel is
// followed by a space and each row by '\n'. Example: grey, depth 4, width 2, samples 3 and 15 give
// "03 15 \n".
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
                // 16-bit samples are shown by their high byte only: 0x12ab prints as 12 in hex, or
                // 018 in decimal.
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

// Big-endian 4 bytes, as PNG stores lengths and CRCs: 13 becomes 00 00 00 0D.
static std::string be32(uint32_t value)
{
    std::string bytes(4, '\0');
    bytes[0] = static_cast<char>(value >> 24);
    bytes[1] = static_cast<char>(value >> 16);
    bytes[2] = static_cast<char>(value >> 8);
    bytes[3] = static_cast<char>(value);
    return bytes;
}

// Reads the big-endian value starting at at. The caller must make sure 4 bytes are there;
// splitChunks checks this before each call.
uint32_t readBe32(const std::string &bytes, size_t at)
{
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + k])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// PNG's chunk CRC is zlib's CRC-32 over the type and the data; the length field is not included.
static uint32_t chunkCrc(const std::string &type, const std::string &data)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(type.data()), static_cast<uInt>(type.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    return static_cast<uint32_t>(crc);
}

// A whole chunk is the 4-byte data length, the type, the data and the CRC, so 12 bytes plus the
// data.
std::string chunkBytes(const std::string &type, const std::string &data)
{
    return be32(static_cast<uint32_t>(data.size())) + type + data +
           be32(chunkCrc(type, data));
}

// Splits a PNG into its chunks up to and including IEND, ignoring any bytes after it. CRCs are not
// checked. A missing signature or a truncated chunk throws invalid_argument.
std::vector<Chunk> splitChunks(const std::string &png)
{
    if (png.compare(0, kPngSignature.size(), kPngSignature) != 0)
        throw std::invalid_argument("no PNG signature");
    std::vector<Chunk> chunks;
    size_t at = kPngSignature.size();
    while (at < png.size()) {
        if (png.size() - at < 12)
            throw std::invalid_argument("chunk header cut short");
        uint32_t length = readBe32(png, at);
        // At least 12 bytes remain here, so this subtraction cannot wrap, and no length up to
        // 2^32-1 is ever added to at.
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

// CRCs are recomputed, so edited chunks come out with valid CRCs; withBadCrc is the way to break
// one.
std::string joinChunks(const std::vector<Chunk> &chunks)
{
    std::string png = kPngSignature;
    for (const Chunk &chunk : chunks)
        png += chunkBytes(chunk.type, chunk.data);
    return png;
}

// Returns png with the CRC of the occurrence-th chunk of that type, counted from 1, broken by
// flipping the low bit of its last byte. Throws logic_error if there are fewer such chunks.
std::string withBadCrc(const std::string &png, const std::string &type, int occurrence)
{
    int seen = 0;
    for (const Chunk &chunk : splitChunks(png))
        if (chunk.type == type && ++seen == occurrence) {
            std::string out = png;
            // The CRC follows the 4 length bytes, the 4 type bytes and the data; +3 picks its last
            // byte.
            const size_t lastCrcByte = chunk.offset + 8 + chunk.data.size() + 3;
            out[lastCrcByte] = static_cast<char>(out[lastCrcByte] ^ 0x01);
            return out;
        }
    throw std::logic_error("no chunk " + type + " number " + std::to_string(occurrence));
}

// The 13-byte IHDR body. Every field is written as given, so tests can build values a decoder must
// reject.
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

// The smallest whole file: signature, IHDR, a single IDAT and an empty IEND.
std::string pngOfChunks(const std::string &ihdr, const std::string &idatData)
{
    return kPngSignature + chunkBytes("IHDR", ihdr) + chunkBytes("IDAT", idatData) +
           chunkBytes("IEND", "");
}

// compressBound sizes the buffer for the worst case, and the buffer is cut to the real size
// afterwards. level goes straight to compress2.
std::string zlibCompress(const std::string &data, int level)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(&out[0]), &size,
                  reinterpret_cast<const Bytef *>(data.data()),
                  static_cast<uLong>(data.size()), level) != Z_OK)
        throw std::runtime_error("zlib compress failed");
    out.resize(size);
    return out;
}

// ================================================================ files

// Paths are UTF-8: u8path makes the wide names of Windows from them, and on
// Linux takes them as they are.
static fs::path fsPath(const std::string &path)
{
    return fs::u8path(path);
}

// Makes a new directory under the system temp directory, trying up to 100 random names.
// create_directory returns false for a name that is already taken, and after 100 taken names the
// constructor throws.
TempDir::TempDir()
{
    const fs::path base = fs::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[32];
        std::snprintf(name, sizeof name, "pixtab-test-%08x", static_cast<unsigned>(random()));
        const fs::path candidate = base / name;
        if (fs::create_directory(candidate)) {
            path_ = candidate.u8string();
            return;
        }
    }
    throw std::runtime_error("no fresh directory could be made in " + base.u8string());
}

TempDir::~TempDir()
{
    // A test may have taken permissions away; give them back so that
    // everything can be removed.
    std::error_code ec;
    const fs::path top = fsPath(path_);
    fs::permissions(top, fs::perms::owner_all, fs::perm_options::add, ec);
    // Symlinks are skipped because setting permissions on them would change their targets, which
    // may lie outside the directory. Errors are ignored, so cleanup goes as far as it can.
    for (auto it = fs::recursive_directory_iterator(top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(top, ec);
}

// Joins with '/', which both platforms accept as a separator; the name itself is not checked.
std::string TempDir::operator/(const std::string &name) const
{
    return path_ + "/" + name;
}

// Creates or truncates path and writes bytes. Checking the stream after close also catches a write
// that fails only at the final flush.
void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Reads the whole file as binary bytes, with no newline translation.
std::string readFile(const std::string &path)
{
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// symlink_status does not follow links: a dangling symlink counts as existing, and a link to a
// directory is neither a directory nor a regular file here. Any error gives false.
bool pathExists(const std::string &path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(fsPath(path), ec));
}

bool isDirectory(const std::string &path)
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(fsPath(path), ec));
}

bool isRegularFile(const std::string &path)
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(fsPath(path), ec));
}

// Throws if path already exists or its parent is missing; the error text comes from ec.
void makeDirectory(const std::string &path)
{
    std::error_code ec;
    if (!fs::create_directory(fsPath(path), ec))
        throw std::runtime_error("cannot make directory " + path + ": " + ec.message());
}

// Replaces all permission bits with those of mode, for example 0755; bits outside perms::mask are
// dropped. Errors throw filesystem_error.
void setPermissions(const std::string &path, unsigned mode)
{
    fs::permissions(fsPath(path), static_cast<fs::perms>(mode) & fs::perms::mask,
                    fs::perm_options::replace);
}

// Returns names only, sorted, so they can be compared with a fixed list.
std::vector<std::string> listDir(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(fsPath(path)))
        names.push_back(entry.path().filename().u8string());
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
// The user that tests running as root start an unprivileged run as.
struct Unprivileged {
    // found stays false when there is no user nobody or that user has uid 0; uid and gid are set
    // only when found is true.
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks up nobody once, on first use, and keeps the result for the rest of the run.
static const Unprivileged &unprivilegedUser()
{
    static const Unprivileged user = [] {
        Unprivileged u;
        if (const passwd *entry = getpwnam("nobody"); entry != nullptr && entry->pw_uid != 0) {
            u.found = true;
            u.uid = entry->pw_uid;
            u.gid = entry->pw_gid;
        }
        return u;
    }();
    return user;
}
#endif

// Returns why Unix permission tests cannot work here, or nullptr when they can. As root they need
// a user nobody to run the program as.
const char *permissionsObstacle()
{
#ifdef _WIN32
    return "Windows has no Unix permission bits";
#else
    if (geteuid() == 0 && !unprivilegedUser().found)
        return "root ignores file permissions, and there is no user nobody to run the program as";
    return nullptr;
#endif
}

// As root, gives path and everything below it to the unprivileged user, so a run as that user can
// use them; for any other user nothing changes. lchown changes links themselves, not their
// targets.
void handOver(const std::string &path)
{
#ifndef _WIN32
    if (geteuid() != 0)
        return;
    const Unprivileged &user = unprivilegedUser();
    auto give = [&user](const fs::path &p) {
        if (lchown(p.c_str(), user.uid, user.gid) != 0)
            throw std::runtime_error("chown " + p.u8string() + ": " + std::strerror(errno));
    };
    give(fsPath(path));
    for (const auto &entry : fs::recursive_directory_iterator(fsPath(path)))
        give(entry.path());
#else
    (void)path;
#endif
}

// Returns why named pipes cannot be used here, or nullptr when they can.
const char *fifoObstacle()
{
#ifdef _WIN32
    return "Windows has no named pipes in the file system";
#else
    return nullptr;
#endif
}

// Creates a named pipe that only its owner can read and write; a failure throws with errno's text.
void makeFifo(const std::string &path)
{
#ifdef _WIN32
    throw std::runtime_error(std::string(fifoObstacle()) + ": " + path);
#else
    if (mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
#endif
}

// ================================================================ processes

#ifdef _WIN32

namespace {

// Converts UTF-8 to UTF-16. MB_ERR_INVALID_CHARS makes bad input report length 0, which throws.
// Empty text is handled first, because its length 0 would otherwise look like that error.
std::wstring wide(const std::string &text)
{
    if (text.empty())
        return std::wstring();
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                                           nullptr, 0);
    if (length == 0)
        throw std::invalid_argument("not UTF-8: " + text);
    std::wstring out(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, &out[0], length);
    return out;
}

// arg in double quotes, as the C runtime's parser (and CommandLineToArgvW)
// reads it back unchanged: there 2n backslashes before a quote stand for n
// backslashes and end the quoted part, 2n + 1 stand for n and a literal
// quote, and backslashes before anything else are themselves.  So an
// empty argument is "", and a trailing backslash is doubled.  (The program
// path, argv[0], is read by a simpler rule, up to the next quote; a path
// has no quote and comes back unchanged either way.)
std::wstring quotedArgument(const std::wstring &arg)
{
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    out += L'"';
    return out;
}

// A handle that is closed when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return handle_; }
    // Lets a Win32 call store a handle straight into this object, as CreatePipe does; a handle
    // already held is overwritten, not closed.
    HANDLE *out() { return &handle_; }
    void reset()
    {
        // Both null and INVALID_HANDLE_VALUE mean empty, because Win32 functions return one or the
        // other on failure.
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// Appends everything from pipe until ReadFile fails or reads 0 bytes, which happens once every
// write end is closed.
void readAll(HANDLE pipe, std::string &sink)
{
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
        sink.append(buffer, n);
}

// Must be called right after the failing call, before anything else can change GetLastError.
std::runtime_error systemError(const std::string &what)
{
    return std::runtime_error(what + " failed (error " + std::to_string(GetLastError()) + ")");
}

}  // namespace

// Returns the first RunLimits field Windows cannot provide, or nullptr; runProgram refuses any run
// that asks for one.
const char *limitsObstacle(const RunLimits &limits)
{
    if (limits.stdoutClosed)
        return "Windows has no SIGPIPE: a write to a pipe nobody reads just fails";
    if (!limits.stdoutFile.empty())
        return "Windows has no /dev/stdout to reopen a redirected stdout by";
    if (limits.addressSpace != 0 || limits.fileSize != 0 || limits.stack != 0)
        return "Windows has no resource limits (setrlimit) to start a program under";
    return nullptr;
}

const int kBrokenPipeSignal = 0;

// On Windows the cgroup only records its obstacle, and inside and insideWithLimitCovered give argv
// back unchanged.
MemoryCgroup::MemoryCgroup(uint64_t) : obstacle_("Windows has no memory cgroups") {}
MemoryCgroup::~MemoryCgroup() = default;

std::vector<std::string> MemoryCgroup::inside(const std::vector<std::string> &argv) const
{
    return argv;
}

std::vector<std::string> MemoryCgroup::insideWithLimitCovered(
    const std::string &, const std::vector<std::string> &argv) const
{
    return argv;
}

// The pipe ends and the null device are made inheritable for the one
// child; since runs do not overlap, no other child can inherit them.  The
// child's stderr is read by a thread of its own while this one reads
// stdout, so neither pipe can fill up and stop the child.
// Windows knows none of RunLimits, which runProgram has refused already.
static RunResult startProgram(const std::vector<std::string> &argv, const std::string &cwd,
                              const RunLimits &)
{
    // argv[0] is passed both as the application and as the first word of the command line.
    const std::wstring application = wide(argv[0]);
    std::wstring commandLine;
    for (const std::string &arg : argv)
        commandLine += (commandLine.empty() ? L"" : L" ") + quotedArgument(wide(arg));
    const std::wstring directory = wide(cwd);

    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    Handle outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(outRead.out(), outWrite.out(), &inheritable, 0) ||
        !CreatePipe(errRead.out(), errWrite.out(), &inheritable, 0))
        throw systemError("CreatePipe");
    // The parent's read ends are marked not inheritable, so only the write ends and NUL reach the
    // child.
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, 0, nullptr));
    if (nul.get() == INVALID_HANDLE_VALUE)
        throw systemError("opening NUL");

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = outWrite.get();
    startup.hStdError = errWrite.get();
    // No creation flags: the child shares the console of the tests, if they
    // have one.  (CREATE_NO_WINDOW would give each run a hidden console of
    // its own, which more than doubles the time of a run under Wine.)
    PROCESS_INFORMATION process = {};
    // Wine now and then refuses a start with ERROR_INTERNAL_ERROR (seen
    // about once in a thousand starts, never twice in a row); that start
    // is tried again, at most twice.  Any other refusal is final.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; attempt++) {
        started = CreateProcessW(application.c_str(), &commandLine[0], nullptr, nullptr,
                                 TRUE, 0, nullptr, directory.c_str(), &startup, &process);
        // Any failure other than ERROR_INTERNAL_ERROR ends the loop at once.
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    if (!started)
        throw systemError("CreateProcessW of " + argv[0] + " in " + cwd);
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
    // Only the child holds the write ends now, so the reads end with it.
    outWrite.reset();
    errWrite.reset();
    nul.reset();

    RunResult result;
    // stderr is drained on a second thread while this thread drains stdout; only that thread
    // writes result.err until the join.
    std::thread errReader(readAll, errRead.get(), std::ref(result.err));
    readAll(outRead.get(), result.out);
    errReader.join();

    DWORD code = 0;
    WaitForSingleObject(processHandle.get(), INFINITE);
    if (!GetExitCodeProcess(processHandle.get(), &code))
        throw systemError("GetExitCodeProcess");
    // A Windows child always counts as exited, and status is its exit code.
    result.exited = true;
    result.status = static_cast<int>(code);
    return result;
}

#else

// A program built with AddressSanitizer and allocator_may_return_null=1
// notes each allocation it refuses ("==PID==WARNING: AddressSanitizer
// failed to allocate 0x... bytes") on stderr before returning null.  The
// program's own handling of the refusal is what the tests check, so these
// notes are dropped; every other sanitizer line, reports included, stays.
static std::string withoutAllocationNotices(const std::string &err)
{
    static const std::string notice = "==WARNING: AddressSanitizer failed to allocate 0x";
    std::string kept;
    size_t start = 0;
    // Each line keeps its '\n', and a last line without one is handled too.
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(start, end - start);
        // Example: in "==1234==WARNING: AddressSanitizer failed to allocate 0x10 bytes" the line
        // starts with "==" and the notice begins at the next "==", index 6, so the line is
        // dropped. The same text found later in a line is kept.
        bool isNotice = line.compare(0, 2, "==") == 0 &&
                        line.find(notice) != std::string::npos &&
                        line.find(notice) == line.find("==", 2);
        if (!isNotice)
            kept += line;
        start = end;
    }
    return kept;
}

namespace {

// The words of PIXTAB_TEST_WRAPPER, read once; empty when there is none.
const std::vector<std::string> &wrapper()
{
    // Splits on single spaces only, with no quoting; runs of spaces produce no empty words.
    static const std::vector<std::string> checker = [] {
        std::vector<std::string> words;
        const char *text = std::getenv("PIXTAB_TEST_WRAPPER");
        std::istringstream stream(text != nullptr ? text : "");
        for (std::string word; std::getline(stream, word, ' ');)
            if (!word.empty())
                words.push_back(word);
        return words;
    }();
    return checker;
}

// True when a checker program is set to run in front of the tested program.
bool runsUnderWrapper()
{
    return !wrapper().empty();
}

}  // namespace

// Only an address-space cap can be refused here, and only when this code is built with
// AddressSanitizer or a wrapper is set.
const char *limitsObstacle(const RunLimits &limits)
{
    if (limits.addressSpace == 0)
        return nullptr;
#if defined(__SANITIZE_ADDRESS__)
    return "AddressSanitizer needs more address space than the cap";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return "AddressSanitizer needs more address space than the cap";
#endif
#endif
    if (runsUnderWrapper())
        return "the checker of PIXTAB_TEST_WRAPPER needs more address space than the cap";
    return nullptr;
}

const int kBrokenPipeSignal = SIGPIPE;

// ================================================================ cgroups

MemoryCgroup::MemoryCgroup(uint64_t limit)
{
    // Each early return leaves obstacle_ set and path_ empty, so nothing is made and the
    // destructor does nothing.
    if (geteuid() != 0) {
        obstacle_ = "memory cgroups are made by root";
        return;
    }
    if (runsUnderWrapper()) {
        obstacle_ = "the checker of PIXTAB_TEST_WRAPPER would run in the cgroup, not pixtab alone";
        return;
    }
    // Lines of /proc/self/cgroup: hierarchy-id:controllers:path.
    std::string v1, v2;
    std::istringstream lines(readFile("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        // Commas on both sides make ",memory," match only a whole controller name:
        // "4:cpu,memory:/a" gives ",cpu,memory,".
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        if (controllers.find(",memory,") != std::string::npos)
            v1 = path;
        else if (line.compare(0, 3, "0::") == 0)
            v2 = path;
    }
    std::string parent;
    // A mounted v1 memory hierarchy is used first; otherwise cgroup v2 is used when its root lists
    // the memory controller.
    if (!v1.empty() && isDirectory("/sys/fs/cgroup/memory")) {
        parent = "/sys/fs/cgroup/memory" + v1;
        limitFile_ = "memory.limit_in_bytes";
    } else if (!v2.empty() && pathExists("/sys/fs/cgroup/cgroup.controllers") &&
               (" " + readFile("/sys/fs/cgroup/cgroup.controllers")).find(" memory") !=
                   std::string::npos) {
        parent = "/sys/fs/cgroup" + v2;
        limitFile_ = "memory.max";
        // A v2 cgroup's children get the memory controller from it; a
        // cgroup that holds processes itself cannot give it.
        std::ofstream enable(parent + "/cgroup.subtree_control");
        enable << "+memory";
        enable.close();
        if (!enable) {
            obstacle_ = "the memory controller cannot be enabled below this process's cgroup v2";
            return;
        }
    } else {
        obstacle_ = "no memory cgroup hierarchy at /sys/fs/cgroup/memory or /sys/fs/cgroup";
        return;
    }
    std::random_device random;
    char name[40];
    // A random name keeps test processes that run in parallel in separate cgroups.
    std::snprintf(name, sizeof name, "/pixtab-test-%08x", static_cast<unsigned>(random()));
    path_ = (parent == "/" ? "" : parent) + name;
    if (mkdir(path_.c_str(), 0755) != 0) {
        obstacle_ = "no cgroup can be made below this process's memory cgroup";
        path_.clear();
        return;
    }
    // The limit goes into memory.limit_in_bytes or memory.max as a decimal byte count. If this
    // fails, path_ stays set, so the destructor still removes the directory.
    std::ofstream out(path_ + "/" + limitFile_);
    out << limit;
    out.close();
    if (!out)
        obstacle_ = "the new cgroup's memory limit cannot be set";
}

MemoryCgroup::~MemoryCgroup()
{
    if (path_.empty())
        return;
    // The programs run in it have ended; the kernel may take a moment
    // to let the cgroup go.
    for (int attempt = 0; attempt < 100 && rmdir(path_.c_str()) != 0 && errno == EBUSY;
         attempt++)
        usleep(10000);
}

// Wraps argv in a shell that writes its own pid into cgroup.procs and then execs argv in its
// place. The program therefore runs in the cgroup under that pid from its start. $0 is the
// cgroup.procs path and "$@" is argv.
std::vector<std::string> MemoryCgroup::inside(const std::vector<std::string> &argv) const
{
    std::vector<std::string> words = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"",
                                      path_ + "/cgroup.procs"};
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

// Like inside, but first, in a new mount namespace, it bind-mounts cover over the cgroup's limit
// file, so the program reads cover's contents there while the cgroup keeps the limit that was set.
// $0 is cover, $1 the limit file and $2 cgroup.procs; shift 2 leaves argv in "$@".
std::vector<std::string> MemoryCgroup::insideWithLimitCovered(
    const std::string &cover, const std::vector<std::string> &argv) const
{
    std::vector<std::string> words = {
        "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
        "mount --bind \"$0\" \"$1\" && echo $$ > \"$2\" && shift 2 && exec \"$@\"",
        cover, path_ + "/" + limitFile_, path_ + "/cgroup.procs"};
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

// Runs the wrapper's words followed by argv in cwd, collects both streams and returns only after
// the child has been reaped.
static RunResult startProgram(const std::vector<std::string> &argv, const std::string &cwd,
                              const RunLimits &limits)
{
    const Unprivileged &user = unprivilegedUser();
    const bool changeUser = limits.unprivileged && geteuid() == 0;
    std::vector<std::string> words = wrapper();
    words.insert(words.end(), argv.begin(), argv.end());
    // The program's own folder may be out of that user's reach (a build in
    // root's home, which is private), so it runs a copy of the program in a
    // folder that everyone may enter.
    std::optional<TempDir> copy;
    // The copy lives until this function returns, which is after the child has ended.
    if (changeUser) {
        copy.emplace();
        setPermissions(copy->path(), 0755);
        const std::string program = *copy / fsPath(argv[0]).filename().u8string();
        fs::copy_file(fsPath(argv[0]), fsPath(program));
        setPermissions(program, 0755);
        // The program's path comes right after the wrapper's words, so only that word is replaced.
        words[wrapper().size()] = program;
    }
    // Everything the child uses is prepared before fork.
    std::vector<char *> args;
    // The pointers stay valid because words is not changed again before execv.
    for (const std::string &arg : words)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps these pipe ends out of any other program started meanwhile; dup2 onto 0, 1
    // and 2 below gives the child copies without the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    int outFile = -1;
    if (!limits.stdoutFile.empty()) {
        // The file is opened for appending and is never created.
        outFile = open(limits.stdoutFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (outFile < 0) {
            for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
                close(fd);
            throw std::runtime_error("cannot open " + limits.stdoutFile + ": " +
                                     std::strerror(errno));
        }
    }

    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], outFile})
            if (fd >= 0)
                close(fd);
        throw std::runtime_error("fork failed");
    }
    // In the child each failure exits with its own status: 125 for descriptor setup, 124 for a
    // limit, 123 for the user change, 126 for chdir and 127 for exec. Only write and _exit follow,
    // with messages prepared beforehand.
    if (pid == 0) {
        static const char userFailed[] = "runProgram: cannot become the user nobody\n";
        static const char chdirFailed[] = "runProgram: chdir failed\n";
        static const char execFailed[] = "runProgram: exec failed\n";
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0 ||
            dup2(outFile >= 0 ? outFile : outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0)
            _exit(125);
        const std::pair<int, size_t> caps[] = {{RLIMIT_AS, limits.addressSpace},
                                               {RLIMIT_FSIZE, limits.fileSize},
                                               {RLIMIT_STACK, limits.stack}};
        for (const auto &[resource, bytes] : caps) {
            // Soft and hard limits are both set to bytes; 0 leaves that limit alone.
            rlimit limit = {bytes, bytes};
            if (bytes != 0 && setrlimit(resource, &limit) != 0)
                _exit(124);
        }
        // Supplementary groups and the gid are dropped before setuid, because after setuid the
        // process may no longer change them.
        if (changeUser && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 ||
                           setuid(user.uid) != 0)) {
            ssize_t ignored = write(2, userFailed, sizeof userFailed - 1);
            (void)ignored;
            _exit(123);
        }
        // chdir comes after the user change, so the new user must be able to enter cwd.
        if (chdir(cwd.c_str()) != 0) {
            ssize_t ignored = write(2, chdirFailed, sizeof chdirFailed - 1);
            (void)ignored;
            _exit(126);
        }
        execv(args[0], args.data());
        ssize_t ignored = write(2, execFailed, sizeof execFailed - 1);
        (void)ignored;
        _exit(127);
    }

    // The parent closes its copies of the write ends so that end-of-file arrives once the child
    // and anything it started have closed theirs.
    close(outPipe[1]);
    close(errPipe[1]);
    if (outFile >= 0)
        close(outFile);
    RunResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int openCount = 2;
    // With stdoutClosed the read end is closed at once, so the child writes to a pipe with no
    // reader. With stdoutFile the child's stdout goes to the file, so the pipe has nothing to
    // read.
    if (limits.stdoutClosed || outFile >= 0) {
        close(fds[0].fd);
        fds[0].fd = -1;
        openCount--;
    }
    while (openCount > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Both pipes are read as data arrives, so neither can fill up and block the child.
        for (int k = 0; k < 2; k++) {
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            char buffer[65536];
            ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                fds[k].fd = -1;
                openCount--;
            }
        }
    }
    for (const pollfd &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);

    int wstatus = 0;
    // waitpid is retried while a signal interrupts it.
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    result.err = withoutAllocationNotices(result.err);
    // status is the exit code when exited is true and the signal number when it is false.
    if (WIFEXITED(wstatus)) {
        result.exited = true;
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.exited = false;
        result.status = WTERMSIG(wstatus);
    }
    return result;
}

#endif

// Text for failed assertions: how the run ended, then both streams with their sizes.
std::string describe(const RunResult &result)
{
    std::ostringstream text;
    if (result.exited)
        text << "exit status " << result.status;
    else
        text << "killed by signal " << result.status;
    text << "\n--- stdout (" << result.out.size() << " bytes):\n" << result.out
         << "\n--- stderr (" << result.err.size() << " bytes):\n" << result.err;
    return text.str();
}

// Checks the request before starting anything. An empty argv, limits this platform cannot give, or
// an unprivileged run that cannot happen each throw invalid_argument with the reason.
RunResult runProgram(const std::vector<std::string> &argv, const std::string &cwd,
                     const RunLimits &limits)
{
    if (argv.empty())
        throw std::invalid_argument("runProgram needs a program");
    if (const char *obstacle = limitsObstacle(limits))
        throw std::invalid_argument(obstacle);
    if (limits.unprivileged && permissionsObstacle() != nullptr)
        throw std::invalid_argument(permissionsObstacle());
    return startProgram(argv, cwd, limits);
}

// Runs the program on png in a fresh directory, using relative names. It expects exit 0, no
// stdout, stderr exactly err, out.txt equal to table in the platform's text form, and no other
// file left behind.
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
    // Large tables are compared without printing them, because a failure would otherwise dump both
    // tables in full.
    if (expected.size() <= 4096) {
        EXPECT_EQ(written, expected);
    } else {
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected) << "the table differs from the expected one";
    }
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.png", "out.txt"}));
}

// A conversion whose stderr must be empty.
void expectConverts(const std::string &png, const std::string &table,
                    const RunLimits &limits)
{
    expectConversion(png, table, "", limits);
}

// A conversion that must print exactly err on stderr, run without limits.
void expectConvertsWithMessages(const std::string &png, const std::string &table,
                           const std::string &err)
{
    expectConversion(png, table, err, {});
}

// The run must end by exit, not by a signal, with status 1, no stdout and stderr exactly err.
void expectRunFails(const std::string &dir, const std::vector<std::string> &args,
                    const std::string &err, const RunLimits &limits)
{
    std::vector<std::string> argv{PIXTAB_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult run = runProgram(argv, dir, limits);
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
