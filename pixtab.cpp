// pixtab: writes the pixel values of one PNG image as a plain-text table.
//
// Greyscale and palette images become zero-padded decimal samples (palette
// indices for palette images), images with colour or alpha become the
// pixel's bytes in lowercase hexadecimal.  One line per image row, one
// space-terminated token per pixel.
//
// What the program asks of the system it runs on (files by name, messages
// naming them, memory, the line end) is declared in system/system.h.

#include "system/system.h"

#include <png.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

struct ImagePNG {
    int32_t width;
    int32_t height;
    int32_t bitdepth;   // 1, 2, 4 or 8; a 16-bit file is stored as 8
    int32_t colortype;  // the PNG colour-type code
    unsigned char *pixdata;  // one byte per sample, rows without gaps
};

// The messages printed in more than one place.
static void printCannotOpen(const char *filename)
{
    printNamed("soubor '%s' nelze otevrit\n", filename);
}

static void printCannotWrite(const char *filename)
{
    printNamed("soubor '%s' nelze zapsat\n", filename);
}

static void printTooLarge()
{
    fprintf(stderr, "obrazek je prilis velky\n");
}

// Deflate turns at most about 1032 bytes into one (a 258-byte match coded
// in two bits), so a file holds at most this many times its size of image
// data.
constexpr uint64_t kMaxDeflateRatio = 1032;

// The memory a run needs besides the pixels and libpng's row buffers,
// which the budget must leave too.  A memory cgroup is charged with the
// process's own memory (libraries' data, zlib's window and libpng's other
// buffers, the table's block, page tables): 0.6 to 1.2 MiB for grey8
// images of 1000x1000 to 12000x12000 written to /dev/null, cgroup v1's
// memory.max_usage_in_bytes less the pixels.  Written to a file, the table
// also needs room for the page cache it dirties faster than the disk takes
// it: under limits less than 2 MiB above the pixels of a 12000x12000 grey8
// image the kernel killed the run as it wrote.  The reserve is four times
// that, so that any limit 16 MiB above the pixels converts.
constexpr uint64_t kReserve = uint64_t(8) << 20;

// True when a header of width x height pixels of channels samples of
// bit_depth bits claims an image that cannot be decoded here: more pixels
// than memory addresses, a working set (the pixel buffer, libpng's two row
// buffers, which grow with the width, and kReserve) larger than budget,
// the bytes of memory the process can have, or more image data than a
// regular file of file_size bytes (0 for anything else) can hold.  Judged
// before libpng or the loader allocates anything for the image, so a claim
// of 2^31-1 pixels by 2^31-1 in a 100-byte file costs nothing.
static bool claimsTooMuch(uint64_t width, uint64_t height, uint64_t channels,
                          uint64_t bit_depth, uint64_t file_size, uint64_t budget)
{
    // Width and height are below 2^31 and a pixel is at most 4 samples of
    // 16 bits, so none of these overflows 64 bits.
    uint64_t rowbytes = width * channels;                       // decoded
    uint64_t rawbytes = (width * channels * bit_depth + 7) / 8;  // in the file
    uint64_t rowbuffers = 2 * ((rowbytes > rawbytes ? rowbytes : rawbytes) + 64);
    uint64_t pixels = rowbytes * height;

    if (pixels > SIZE_MAX)
        return true;
    if (pixels > budget || rowbuffers + kReserve > budget - pixels)
        return true;

    // Every row is at least its filter byte and its raw bytes, interlaced
    // or not.
    if (file_size != 0 && file_size <= UINT64_MAX / kMaxDeflateRatio &&
        (rawbytes + 1) * height > kMaxDeflateRatio * file_size)
        return true;
    return false;
}

// Decodes filename into image with one byte per sample: 16-bit samples are
// cut to their high byte, 1-, 2- and 4-bit samples unpacked with their
// values unchanged, interlaced images assembled.  Returns 0 on success and
// 1 after printing why on failure; on failure nothing is left allocated.
//
// libpng reports fatal errors by longjmp to the setjmp below, so every
// local that the recovery branch reads and that changes after setjmp is
// volatile, and no object with a destructor lives in this function.
static int loadPNG(const char *filename, ImagePNG &image)
{
    FILE *fin = openFile(filename, "rb");
    if (fin == nullptr) {
        printCannotOpen(filename);
        return 1;
    }

    png_structp png_ptr =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png_ptr == nullptr) {
        fclose(fin);
        return 1;
    }
    png_infop info_ptr = png_create_info_struct(png_ptr);
    if (info_ptr == nullptr) {
        png_destroy_read_struct(&png_ptr, nullptr, nullptr);
        fclose(fin);
        return 1;
    }

    unsigned char *volatile pixdata = nullptr;
    volatile size_t pixbytes = 0;

    if (setjmp(png_jmpbuf(png_ptr))) {
        png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
        fclose(fin);
        deletePixels(pixdata, pixbytes);
        return 1;
    }

    png_init_io(png_ptr, fin);
    // The table needs IHDR, PLTE and IDAT only.  Have libpng skip every
    // ancillary chunk except tRNS unread: otherwise a text, profile or other
    // chunk whose length field claims up to 2 GB makes libpng allocate and
    // clear that much memory before it finds the file too short, even for
    // a file of a few hundred bytes.
    png_set_keep_unknown_chunks(png_ptr, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // libpng's default limit of a million pixels a side guards programs
    // that trust the header; claimsTooMuch is this one's guard, so any
    // size the format allows is read.
    png_set_user_limits(png_ptr, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png_ptr, info_ptr);

    png_uint_32 width, height;
    int bit_depth, color_type, interlace_type;
    png_get_IHDR(png_ptr, info_ptr, &width, &height, &bit_depth, &color_type,
                 &interlace_type, nullptr, nullptr);

    // png_read_update_info already allocates and clears row buffers as
    // wide as the header says, so the claim is judged before it.
    if (claimsTooMuch(width, height, png_get_channels(png_ptr, info_ptr), bit_depth,
                      regularFileSize(fin), memoryBudget())) {
        printTooLarge();
        png_longjmp(png_ptr, 1);
    }

    if (bit_depth == 16) {
        png_set_strip_16(png_ptr);
        bit_depth = 8;
    }
    png_set_packing(png_ptr);
    int passes = png_set_interlace_handling(png_ptr);
    png_read_update_info(png_ptr, info_ptr);

    // The pixels can still be more than the memory left free.
    size_t rowbytes = png_get_rowbytes(png_ptr, info_ptr);
    if (rowbytes <= SIZE_MAX / height) {
        pixbytes = rowbytes * height;
        pixdata = newPixels(pixbytes);
    }
    if (pixdata == nullptr) {
        printTooLarge();
        png_longjmp(png_ptr, 1);
    }

    // Row by row, each pass of an interlaced image over the rows it has
    // filled so far: an array of row pointers would cost memory in
    // proportion to the height, 16 GiB for an image 2^31-1 rows high.
    for (int pass = 0; pass < passes; pass++)
        for (png_uint_32 y = 0; y < height; y++)
            png_read_row(png_ptr, pixdata + y * rowbytes, nullptr);
    png_read_end(png_ptr, info_ptr);

    png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
    fclose(fin);

    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.bitdepth = bit_depth;
    image.colortype = color_type;
    image.pixdata = pixdata;
    return 0;
}

// The table is assembled in blocks of this size and handed to the stream
// whole, so the stream sees a few large writes instead of one per value.
constexpr size_t kBlockSize = 128 * 1024;

// Room after a block's end for the stores that run past a group's tokens.
constexpr size_t kBlockSlack = 64;

// Writes the rows of image, each as its pixels' tokens and line_end,
// assembled in block (kBlockSize + kBlockSlack bytes).  layout.format(out,
// pixel) stores the tokens of Layout::kGroup pixels of kPixelBytes bytes,
// each kStep bytes with its space, at out; it may store up to 16 bytes past
// them, which the next tokens or line end overwrite, and read the pixel
// after them.  Stream errors are left for the caller to find with ferror.
template <typename Layout>
static void writeRows(FILE *fout, const ImagePNG &image, char *block,
                      const Layout &layout, const char *line_end)
{
    constexpr size_t group = Layout::kGroup, step = Layout::kStep;
    constexpr size_t pixelbytes = Layout::kPixelBytes;
    static_assert(group * step + 16 <= kBlockSlack, "a group's stores fit the slack");
    size_t line_end_size = strlen(line_end);
    size_t used = 0;
    const unsigned char *pixel = image.pixdata;
    for (int32_t y = 0; y < image.height; y++) {
        size_t left = static_cast<size_t>(image.width);
        while (left > 0) {
            size_t room = (kBlockSize - used) / step;
            if (room == 0) {
                fwrite(block, 1, used, fout);
                used = 0;
                continue;
            }
            size_t tokens = left < room ? left : room;
            left -= tokens;
            char *out = block + used;
            for (; tokens > group; tokens -= group) {
                layout.format(out, pixel);
                out += group * step;
                pixel += group * pixelbytes;
            }
            // The last 1 to kGroup pixels, from a copy padded with a pixel
            // more, so that no read goes past the image.
            unsigned char last[(group + 1) * pixelbytes] = {};
            memcpy(last, pixel, tokens * pixelbytes);
            layout.format(out, last);
            pixel += tokens * pixelbytes;
            used = static_cast<size_t>(out - block) + tokens * step;
        }
        if (kBlockSize - used < line_end_size) {
            fwrite(block, 1, used, fout);
            used = 0;
        }
        memcpy(block + used, line_end, line_end_size);
        used += line_end_size;
    }
    if (used > 0)
        fwrite(block, 1, used, fout);
}

// The portable layouts: each token copied from a table of the 256 values'.
template <int32_t Precision>
struct DecTable {
    static constexpr size_t kPixelBytes = 1, kStep = Precision + 1, kGroup = 1;
    char tokens[256][8];

    DecTable()
    {
        for (unsigned value = 0; value < 256; value++)
            snprintf(tokens[value], sizeof tokens[value], "%.*u ", Precision, value);
    }
    void format(char *out, const unsigned char *pixel) const { memcpy(out, tokens[*pixel], 4); }
};

template <int32_t Channels>
struct HexTable {
    static constexpr size_t kPixelBytes = Channels, kStep = 2 * Channels + 1, kGroup = 1;
    char hex[256][3];

    HexTable()
    {
        for (unsigned value = 0; value < 256; value++)
            snprintf(hex[value], sizeof hex[value], "%.2x", value);
    }
    void format(char *out, const unsigned char *pixel) const
    {
        for (int32_t c = 0; c < Channels; c++)
            memcpy(out + 2 * c, hex[pixel[c]], 2);
        out[2 * Channels] = ' ';
    }
};

#ifdef __SSE2__
#include <emmintrin.h>

#include <initializer_list>
#include <type_traits>

// The SSE2 layouts compute the digits of 4 to 16 pixels side by side and
// store whole tokens, 8 or 16 bytes at a time, where a table takes a load
// and a store per value.
static __m128i load4(const void *p)
{
    int32_t value;
    memcpy(&value, p, sizeof value);
    return _mm_cvtsi32_si128(value);
}
static __m128i load8(const void *p) { return _mm_loadl_epi64(static_cast<const __m128i *>(p)); }
static __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
static void store8(void *p, __m128i v) { _mm_storel_epi64(static_cast<__m128i *>(p), v); }
static void store16(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
static void store8High(void *p, __m128i v)
{
    _mm_storeh_pi(static_cast<__m64 *>(p), _mm_castsi128_ps(v));
}

template <int32_t Precision>
struct DecVector {
    static constexpr size_t kPixelBytes = 1, kStep = Precision + 1;
    static constexpr size_t kGroup = Precision == 1 ? 16 : 8;
    void format(char *out, const unsigned char *pixel) const
    {
        __m128i spaces = _mm_set1_epi8(' ');
        if constexpr (Precision == 1) {
            // Values 0 to 3: each digit interleaved with a space.
            __m128i digits = _mm_add_epi8(load16(pixel), _mm_set1_epi8('0'));
            store16(out, _mm_unpacklo_epi8(digits, spaces));
            store16(out + 16, _mm_unpackhi_epi8(digits, spaces));
        } else if constexpr (Precision == 2) {
            // Values 0 to 15: tens and ones interleaved, widened with spaces
            // to 4 bytes, the second token of each 8 bytes moved back one.
            __m128i value = load8(pixel);
            __m128i over9 = _mm_cmpgt_epi8(value, _mm_set1_epi8(9));
            __m128i tens = _mm_and_si128(over9, _mm_set1_epi8(1));
            __m128i ones = _mm_sub_epi8(value, _mm_and_si128(over9, _mm_set1_epi8(10)));
            __m128i digits = _mm_add_epi8(_mm_unpacklo_epi8(tens, ones), _mm_set1_epi8('0'));
            __m128i first = _mm_set1_epi64x(0xffffff);
            for (__m128i two : {_mm_unpacklo_epi16(digits, spaces),
                                _mm_unpackhi_epi16(digits, spaces)}) {
                two = _mm_or_si128(_mm_and_si128(two, first),
                                   _mm_andnot_si128(first, _mm_srli_epi64(two, 8)));
                store8(out, two);
                store8High(out + 6, two);
                out += 12;
            }
        } else {
            // value / 10 and value / 100 are the high halves of its products
            // with 65536/10 and 65536/100 rounded up (exact up to 255); each
            // token is built in a 32-bit lane.
            __m128i value = _mm_unpacklo_epi8(load8(pixel), _mm_setzero_si128());
            __m128i tens = _mm_mulhi_epu16(value, _mm_set1_epi16(6554));
            __m128i hundreds = _mm_mulhi_epu16(value, _mm_set1_epi16(656));
            __m128i ones = _mm_sub_epi16(value, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
            tens = _mm_sub_epi16(tens, _mm_mullo_epi16(hundreds, _mm_set1_epi16(10)));
            __m128i first = _mm_add_epi16(_mm_or_si128(hundreds, _mm_slli_epi16(tens, 8)),
                                          _mm_set1_epi16('0' | '0' << 8));
            __m128i second = _mm_add_epi16(ones, _mm_set1_epi16('0' | ' ' << 8));
            store16(out, _mm_unpacklo_epi16(first, second));
            store16(out + 16, _mm_unpackhi_epi16(first, second));
        }
    }
};

// '0' to '9' and 'a' to 'f' for the nibbles 0 to 15 in each byte of n.
static __m128i hexChars(__m128i n)
{
    __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)),
                                    _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(n, _mm_add_epi8(letters, _mm_set1_epi8('0')));
}

// Four pixels, each moved to a 32-bit lane of its own so that its digits
// (each byte's nibbles interleaved) fill a 64-bit lane: an 8-byte store
// takes them with a space, or (4 channels) a 16-byte store with spaces.
template <int32_t Channels>
struct HexVector {
    static constexpr size_t kPixelBytes = Channels, kStep = 2 * Channels + 1, kGroup = 4;
    void format(char *out, const unsigned char *pixel) const
    {
        __m128i pixels;
        if constexpr (Channels == 2)
            pixels = _mm_unpacklo_epi16(load8(pixel), _mm_setzero_si128());
        else if constexpr (Channels == 3)
            pixels = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(pixel), load4(pixel + 3)),
                                        _mm_unpacklo_epi32(load4(pixel + 6), load4(pixel + 9)));
        else
            pixels = load16(pixel);
        // Past a pixel of 2 or 3 bytes, a high nibble of -16 in place of the
        // next byte's gives the digit '0' - 16, the token's space.
        __m128i spaced = _mm_set1_epi32(Channels < 4 ? 0xff << (8 * Channels) : 0);
        __m128i highs = _mm_and_si128(_mm_srli_epi16(pixels, 4), _mm_set1_epi8(0x0f));
        highs = _mm_or_si128(_mm_andnot_si128(spaced, highs),
                             _mm_and_si128(spaced, _mm_set1_epi8(-16)));
        __m128i lows = _mm_and_si128(pixels, _mm_set1_epi8(0x0f));
        __m128i spaces = _mm_set1_epi8(' ');
        for (__m128i two : {hexChars(_mm_unpacklo_epi8(highs, lows)),
                            hexChars(_mm_unpackhi_epi8(highs, lows))}) {
            if constexpr (Channels < 4) {
                store8(out, two);
                store8High(out + kStep, two);
            } else {
                store16(out, _mm_unpacklo_epi64(two, spaces));
                store16(out + kStep, _mm_unpackhi_epi64(two, spaces));
            }
            out += 2 * kStep;
        }
    }
};

// The layouts of each path: the SSE2 one where the build has SSE2 (every
// x86-64 processor), and the portable one, which the tests take too.
constexpr bool kVector = true;
template <bool Vector, int32_t Precision>
using Dec = std::conditional_t<Vector, DecVector<Precision>, DecTable<Precision>>;
template <bool Vector, int32_t Channels>
using Hex = std::conditional_t<Vector, HexVector<Channels>, HexTable<Channels>>;
#else
constexpr bool kVector = false;
template <bool Vector, int32_t Precision>
using Dec = DecTable<Precision>;
template <bool Vector, int32_t Channels>
using Hex = HexTable<Channels>;
#endif

// One line per row; each sample in decimal with precision digits.
template <bool Vector = kVector>
static void writeTablePalDec(FILE *fout, const ImagePNG &image, int32_t precision,
                             char *block, const char *line_end = kLineEnd)
{
    if (precision == 1)
        writeRows(fout, image, block, Dec<Vector, 1>(), line_end);
    else if (precision == 2)
        writeRows(fout, image, block, Dec<Vector, 2>(), line_end);
    else if (precision == 3)
        writeRows(fout, image, block, Dec<Vector, 3>(), line_end);
}

// One line per row; each pixel as its channels bytes in hexadecimal.
template <bool Vector = kVector>
static void writeTableHex(FILE *fout, const ImagePNG &image, int32_t channels,
                          char *block, const char *line_end = kLineEnd)
{
    if (channels == 2)
        writeRows(fout, image, block, Hex<Vector, 2>(), line_end);
    else if (channels == 3)
        writeRows(fout, image, block, Hex<Vector, 3>(), line_end);
    else if (channels == 4)
        writeRows(fout, image, block, Hex<Vector, 4>(), line_end);
}

// Releases the pixel buffer of an image that loadPNG filled.  The buffer
// holds one byte per sample, and the colour type's bits give the samples
// of a pixel: one palette index, or grey or red, green and blue, and alpha.
static void releasePixels(ImagePNG &image)
{
    size_t samples = 1;
    if ((image.colortype & PNG_COLOR_MASK_PALETTE) == 0)
        samples = ((image.colortype & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1) +
                  ((image.colortype & PNG_COLOR_MASK_ALPHA) != 0 ? 1 : 0);
    deletePixels(image.pixdata, static_cast<size_t>(image.width) *
                                    static_cast<size_t>(image.height) * samples);
    image.pixdata = nullptr;
}

// Writes the table of image to filename.  Returns 0 when every byte of it
// reached the file and 1 after printing why otherwise.
static int saveTXT(const char *filename, const ImagePNG &image)
{
    FILE *fout = openFile(filename, "wb");
    if (fout == nullptr) {
        printCannotOpen(filename);
        return 1;
    }
    // On the heap: a small stack limit must not stop the writer.
    char *block = new (std::nothrow) char[kBlockSize + kBlockSlack];
    if (block == nullptr) {
        printCannotWrite(filename);
        fclose(fout);
        return 1;
    }

    int status = 0;
    switch (image.colortype) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        if (image.bitdepth <= 2)
            writeTablePalDec(fout, image, 1, block);
        else if (image.bitdepth == 4)
            writeTablePalDec(fout, image, 2, block);
        else if (image.bitdepth == 8)
            writeTablePalDec(fout, image, 3, block);
        else
            status = 1;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        writeTableHex(fout, image, 2, block);
        break;
    case PNG_COLOR_TYPE_RGB:
        writeTableHex(fout, image, 3, block);
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        writeTableHex(fout, image, 4, block);
        break;
    default:
        status = 1;
        break;
    }
    delete[] block;
    if (status != 0) {
        fprintf(stderr, "neznamy format obrazku\n");
        fclose(fout);
        return 1;
    }

    bool failed = ferror(fout) != 0;
    if (fclose(fout) != 0)
        failed = true;
    if (failed) {
        printCannotWrite(filename);
        return 1;
    }
    return 0;
}

// The fuzz target, the benchmark's floor and the unit tests define
// PIXTAB_NO_ENTRY_POINT to include this file and call its functions from
// their own main.
#ifndef PIXTAB_NO_ENTRY_POINT
// The run sequence: the argument check, the load, the table, the status.
static int run(int argc, char *argv[])
{
    if (argc != 2 && argc != 3) {
        printf("Pouziti: pixtab nazev-vstupniho-souboru.png "
               "[nazev-vystupniho-souboru.txt]\n"
               "Pokud neni specifikovan nazev vystupniho souboru, "
               "pouzije se 'vystup.txt'.\n");
        return 1;
    }
    const char *filename_png = argv[1];
    const char *filename_txt = argc == 3 ? argv[2] : "vystup.txt";

    ImagePNG image;
    if (loadPNG(filename_png, image) == 1) {
        fprintf(stderr, "chyba pri cteni obrazku\n");
        return 1;
    }
    int status = saveTXT(filename_txt, image);
    releasePixels(image);
    if (status == 1) {
        fprintf(stderr, "chyba pri zapisu tabulky\n");
        return 1;
    }
    return 0;
}

#ifdef _WIN32
int wmain(int argc, wchar_t *wargv[])
{
    char **argv = argumentsUTF8(argc, wargv);
    return argv == nullptr ? 1 : run(argc, argv);
}
#else
int main(int argc, char *argv[])
{
    // Past a file-size limit a write then fails like any other, and is
    // reported, instead of the signal ending the run without a word.
    signal(SIGXFSZ, SIG_IGN);
    return run(argc, argv);
}
#endif
#endif
