// The benchmark's floor: what converting IN cannot go below.  It decodes IN
// with pixtab's own loader, so with the very transforms and buffers that
// pixtab uses, and then writes BYTES bytes (the size of pixtab's table of
// IN, which bench/run.py passes) from a ready buffer to OUT.
//
// usage: floor IN OUT BYTES

// The program's own source without its entry point, as in
// fuzz/fuzz_load.cpp.  Of it the floor calls the loader only.
#define PIXTAB_NO_ENTRY_POINT
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "../pixtab.cpp"
#pragma GCC diagnostic pop

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char *argv[])
{
    char *end = nullptr;
    unsigned long long bytes = argc == 4 ? strtoull(argv[3], &end, 10) : 0;
    if (argc != 4 || *argv[3] == '\0' || *end != '\0') {
        fprintf(stderr, "usage: floor IN OUT BYTES\n");
        return 2;
    }
    ImagePNG image;
    if (loadPNG(argv[1], image) != 0)
        return 1;

    std::vector<char> block(1 << 20, '0');
    // Binary, as pixtab writes its table: on Windows a text stream would
    // copy every byte through its line-end conversion.
    FILE *fout = fopen(argv[2], "wb");
    if (fout == nullptr) {
        perror(argv[2]);
        return 1;
    }
    for (unsigned long long left = bytes; left > 0;) {
        size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
        if (fwrite(block.data(), 1, n, fout) != n)
            return 1;
        left -= n;
    }
    if (fclose(fout) != 0)
        return 1;
    releasePixels(image);
    return 0;
}
