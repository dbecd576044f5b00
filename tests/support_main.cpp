// The test programs' main: GoogleTest's own, except that a run which
// selects no test fails.  A --gtest_filter that matches nothing (a suite
// renamed, a typo) would otherwise print "0 tests ran" and PASSED, and
// whoever ran it would take the part for tested.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    // A shard of a sharded run may rightly hold no test.
    bool sharded = std::getenv("GTEST_TOTAL_SHARDS") != nullptr;
    if (status == 0 && !sharded && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "no test matches the filter '%s'\n",
                     GTEST_FLAG_GET(filter).c_str());
        return 1;
    }
    return status;
}
