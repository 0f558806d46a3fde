// What the stop watchdog reads of the main thread's running package event: the innermost scope,
// whatever its depth and the length of its texts, and a consistent pair while marks change.
#include "foundation/MainActivity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::string Describe(const std::string& package, const std::string& event)
{
    return "event '" + event + "' of package '" + package + "'";
}
} // namespace

TEST(MainActivity, DescribesTheInnermostScopeAtEveryDepthAndLength)
{
    EXPECT_EQ(DescribeMainActivity(), "");
    // Short and long texts, one byte either side of a whole word, and depths past the ones kept
    // without a lock, each checked on the way in and again on the way out.
    const std::string texts[] = {"", "a", "Tick", "sevenby", "eightbyt", "ninebytes", std::string(64, 'p'),
                                 std::string(65, 'q'), std::string(300, 'r')};
    std::vector<std::unique_ptr<ScopedMainActivity>> scopes;
    std::vector<std::string> expected;
    for (int depth = 0; depth < 40; ++depth)
    {
        const std::string package = texts[depth % std::size(texts)] + std::to_string(depth);
        const std::string event = texts[(depth * 5 + 3) % std::size(texts)];
        scopes.push_back(std::make_unique<ScopedMainActivity>(package, event));
        expected.push_back(Describe(package, event));
        ASSERT_EQ(DescribeMainActivity(), expected.back()) << "entering depth " << depth;
    }
    while (!scopes.empty())
    {
        ASSERT_EQ(DescribeMainActivity(), expected.back()) << "leaving depth " << scopes.size() - 1;
        scopes.pop_back();
        expected.pop_back();
    }
    EXPECT_EQ(DescribeMainActivity(), "");
}

TEST(MainActivity, AReaderBesideChangingMarksSeesOnlyPairsThatWereMarked)
{
    // The main thread marks pairs whose package and event carry the same number; a reader racing
    // it must never see a mixed pair or a torn text.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (int i = 0; i < 20000 && !done; ++i)
        {
            const std::string seen = DescribeMainActivity();
            if (seen.empty())
                continue;
            const auto eventEnd = seen.find("' of package '");
            ASSERT_NE(eventEnd, std::string::npos) << seen;
            const std::string event = seen.substr(7, eventEnd - 7);
            const std::string package = seen.substr(eventEnd + 14, seen.size() - eventEnd - 15);
            ASSERT_EQ("package-" + event.substr(6), package) << seen;
        }
    });
    for (int i = 0; i < 200000; ++i)
    {
        const std::string n = std::to_string(i % 1000) + std::string(static_cast<std::size_t>(i % 70), 'x');
        ScopedMainActivity outer("package-" + n, "event-" + n);
    }
    done = true;
    reader.join();
}
