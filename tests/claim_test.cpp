// The loader's judgement of a header against the memory the process may
// have and the size of its file, on a table of headers and budgets.  The
// program's source is compiled in, without its entry points, so this is
// its own claimsTooMuch.

#define PIXTAB_NO_ENTRY_POINT
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "../pixtab.cpp"
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <string>

namespace {

struct ClaimCase {
    const char *name;
    uint64_t width, height, channels, bit_depth;
    uint64_t file_size;  // 0: not a regular file
    uint64_t budget;
    bool refused;
};

void PrintTo(const ClaimCase &c, std::ostream *os) { *os << c.name; }

// 1000x1000 grey8: a million bytes of pixels, two row buffers of
// 1000 + 64 bytes and the reserve for the rest of the run.
constexpr uint64_t kGrey8Need = 1000000 + 2 * (1000 + 64) + kReserve;
// 1000x1000 RGB16: rows of 3000 bytes decoded, 6000 in the file, so the
// row buffers are as wide as the file's rows.
constexpr uint64_t kRgb16Need = 3000000 + 2 * (6000 + 64) + kReserve;
constexpr uint64_t kMaxSide = 0x7fffffff;

class Claims : public testing::TestWithParam<ClaimCase> {};

TEST_P(Claims, AreJudgedByBudgetAndFileSize)
{
    const ClaimCase &c = GetParam();
    EXPECT_EQ(claimsTooMuch(c.width, c.height, c.channels, c.bit_depth, c.file_size, c.budget),
              c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, Claims,
    testing::Values(
        ClaimCase{"grey8_fits_exactly", 1000, 1000, 1, 8, 0, kGrey8Need, false},
        ClaimCase{"grey8_one_byte_short", 1000, 1000, 1, 8, 0, kGrey8Need - 1, true},
        ClaimCase{"grey8_pixels_alone_over", 1000, 1000, 1, 8, 0, 999999, true},
        ClaimCase{"rgb16_fits_exactly", 1000, 1000, 3, 16, 0, kRgb16Need, false},
        ClaimCase{"rgb16_one_byte_short", 1000, 1000, 3, 16, 0, kRgb16Need - 1, true},
        ClaimCase{"nothing_in_budget", 1, 1, 1, 8, 0, 0, true},
        // The reserve holds for the smallest image too.
        ClaimCase{"grey8_1x1_within_the_reserve", 1, 1, 1, 8, 0, kReserve, true},
        ClaimCase{"grey8_1x1_past_the_reserve", 1, 1, 1, 8, 0, kReserve + 1 + 2 * 65, false},
        // With no bound, only the file (or, on a 32-bit system, the
        // addresses) can refuse the largest grey header.
        ClaimCase{"largest_grey8_unbounded_not_a_file", kMaxSide, kMaxSide, 1, 8, 0,
                  kUnbounded, sizeof(size_t) < 8},
        ClaimCase{"largest_in_100_bytes", kMaxSide, kMaxSide, 4, 16, 100, kUnbounded, true},
        // A file holds at most 1032 times its size of rows, each its filter
        // byte and raw bytes: 1000 rows of 125 + 1 bytes (1-bit, 1000 wide)
        // need 126000 bytes, that is a file of 123 bytes at least.
        ClaimCase{"grey1_file_just_large_enough", 1000, 1000, 1, 1, 123, kUnbounded, false},
        ClaimCase{"grey1_file_one_byte_short", 1000, 1000, 1, 1, 122, kUnbounded, true},
        // A file size too large to multiply is no bound.
        ClaimCase{"file_size_beyond_any_ratio", 1000, 1000, 1, 8, UINT64_MAX / 1000,
                  kUnbounded, false}),
    [](const testing::TestParamInfo<ClaimCase> &instance) {
        return std::string(instance.param.name);
    });

}  // namespace
