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
// regular file of file_size bytes (0 for anything else) can hold.  Judged before libpng or
// the loader allocates anything for the image, so a claim of 2^31-1 pixels
// by 2^31-1 in a 100-byte file costs nothing.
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

// Room after a block's end for a token store that runs past the token.
constexpr size_t kBlockSlack = 8;

// The bytes that end a line of the table: CR LF on Windows, LF elsewhere.
constexpr size_t kLineEndSize = sizeof kLineEnd - 1;

// Writes the rows of a table whose tokens all have the same length step,
// assembling them in block (kBlockSize + kBlockSlack bytes): format(out,
// pixel) stores the token of the pixel at pixel, followed by its space, at
// out and returns its end; it may store up to kBlockSlack bytes past that
// end, which the next token or line end overwrites.  Stream errors are left
// for the caller to find with ferror.
template <typename Format>
static void writeRows(FILE *fout, const ImagePNG &image, char *block,
                      size_t pixelbytes, size_t step, Format format)
{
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
            char *out = block + used;
            for (size_t i = 0; i < tokens; i++) {
                out = format(out, pixel);
                pixel += pixelbytes;
            }
            used = static_cast<size_t>(out - block);
            left -= tokens;
        }
        if (kBlockSize - used < kLineEndSize) {
            fwrite(block, 1, used, fout);
            used = 0;
        }
        memcpy(block + used, kLineEnd, kLineEndSize);
        used += kLineEndSize;
    }
    if (used > 0)
        fwrite(block, 1, used, fout);
}

// One line per row; each sample in decimal with precision digits.
static void writeTablePalDec(FILE *fout, const ImagePNG &image, int32_t precision,
                             char *block)
{
    // A sample is one byte: each of its 256 values is formatted once.  A
    // token of at most 3 digits and its space fits in 4 characters.
    char tokens[256][4];
    for (unsigned int pixel = 0; pixel < 256; pixel++) {
        char text[16] = {};
        snprintf(text, sizeof text, "%.*u ", precision, pixel);
        memcpy(tokens[pixel], text, sizeof tokens[pixel]);
    }
    size_t step = static_cast<size_t>(precision) + 1;
    writeRows(fout, image, block, 1, step, [&](char *out, const unsigned char *pixel) {
        memcpy(out, tokens[*pixel], sizeof tokens[*pixel]);
        return out + step;
    });
}

// The hexadecimal rows of pixels of Channels bytes each.
template <int32_t Channels>
static void writeHexRows(FILE *fout, const ImagePNG &image, char *block,
                         const char (&hex)[256][2])
{
    writeRows(fout, image, block, Channels, 2 * Channels + 1,
              [&](char *out, const unsigned char *pixel) {
                  for (int32_t c = 0; c < Channels; c++) {
                      memcpy(out, hex[pixel[c]], 2);
                      out += 2;
                  }
                  *out++ = ' ';
                  return out;
              });
}

// One line per row; each pixel as its channels bytes in hexadecimal.
static void writeTableHex(FILE *fout, const ImagePNG &image, int32_t channels,
                          char *block)
{
    // Each of the 256 byte values is formatted once.
    char hex[256][2];
    for (unsigned int channel = 0; channel < 256; channel++) {
        char text[8] = {};
        snprintf(text, sizeof text, "%.2x", channel);
        memcpy(hex[channel], text, sizeof hex[channel]);
    }
    switch (channels) {
    case 2:
        writeHexRows<2>(fout, image, block, hex);
        break;
    case 3:
        writeHexRows<3>(fout, image, block, hex);
        break;
    case 4:
        writeHexRows<4>(fout, image, block, hex);
        break;
    }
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

// The fuzz target and the benchmark's floor define PIXTAB_NO_ENTRY_POINT
// The fuzz target and the benchmark's floor define PIXTAB_NO_ENTRY_POINT
// to include this file and call loadPNG and saveTXT from their own main.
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
