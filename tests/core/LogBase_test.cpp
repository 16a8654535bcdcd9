/*
 * Checks that LogNull answers true to the logging calls, so callers that test results carry on as
 * usual.
 */
#include "core/LogBase.h"
#include "core/LogNull.h"

#include <gtest/gtest.h>

using namespace tessaro;

TEST(LogNull, AnswersTrueEverywhere) {
    LogNull log;
    EXPECT_TRUE(log.LogError("e"));
    EXPECT_TRUE(log.LogInfo("i"));
    EXPECT_TRUE(log.EnterContext("ctx", true));
    EXPECT_TRUE(log.LogData("n", "v"));
    EXPECT_TRUE(log.LeaveContext());
}
