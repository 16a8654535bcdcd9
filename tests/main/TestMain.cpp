// The test programs' main. Run as one of several shards (TS_SHARD_INDEX of
// TS_TOTAL_SHARDS, set by the full test run), a program runs whole test
// suites: a suite's shared set-up (keys made with openssl, servers, accounts)
// then runs in one process, not again in every shard that got one of its
// tests, as GoogleTest's own sharding (test by test) would have it.

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The filter that selects this shard's suites, or empty when the program
// does not run as a shard.
std::string shardFilter() {
    const char* index = std::getenv("TS_SHARD_INDEX");
    const char* total = std::getenv("TS_TOTAL_SHARDS");
    if (index == nullptr || total == nullptr) return std::string();
    const int shard = std::atoi(index);
    const int shards = std::atoi(total);
    if (shards <= 0 || shard < 0 || shard >= shards) return std::string();

    // Every shard computes the same split from the same list: the suites with
    // the most tests first, each to the shard with the fewest tests so far.
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    std::vector<const testing::TestSuite*> suites;
    for (int i = 0; i < unit.total_test_suite_count(); ++i)
        suites.push_back(unit.GetTestSuite(i));
    std::stable_sort(suites.begin(), suites.end(), [](const auto* a, const auto* b) {
        return a->total_test_count() > b->total_test_count();
    });
    std::vector<int> load(static_cast<size_t>(shards), 0);
    std::string filter;
    for (const testing::TestSuite* suite : suites) {
        const auto least = std::min_element(load.begin(), load.end());
        *least += suite->total_test_count();
        if (least - load.begin() != shard) continue;
        if (!filter.empty()) filter += ':';
        filter += std::string(suite->name()) + ".*";
    }
    // A shard without suites runs nothing (an empty filter would run all).
    return filter.empty() ? std::string("-*") : filter;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // A filter given on the command line (ctest -R runs, a death test's own
    // child process) is left as it is.
    if (GTEST_FLAG_GET(filter) == "*") {
        const std::string filter = shardFilter();
        if (!filter.empty()) GTEST_FLAG_SET(filter, filter);
    }
    return RUN_ALL_TESTS();
}
