// Stands in for a test binary whose real-peer cases cannot run here: CTest
// sees it pass, only GoogleTest's own report shows the skip.
#include <gtest/gtest.h>

TEST(Fixture, Passes)
{
    SUCCEED();
}

TEST(Fixture, Skips)
{
    GTEST_SKIP() << "no network namespace here";
}
