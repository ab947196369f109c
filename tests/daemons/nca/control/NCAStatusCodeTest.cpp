#include "NCAStatusCode.h"

#include <QtCore/QSet>

#include <gtest/gtest.h>

TEST(NCAStatusCodeTest, EveryCodeHasItsNameAndOthersAreUnknown)
{
    const struct
    {
        int code;
        const char* name;
    } cases[] = {{0, "STATUS_OK"},          {1, "STATUS_ERROR"},
                 {3, "STATUS_RESTART_REQUIRED"}, {6, "DAEMON_OFFLINE"},
                 {13, "STATUS_RELOADING"},  {15, "STATUS_DISABLED"},
                 {16, "STATUS_SERVER_RESTARTING"}, {20, "STATUS_PENDING_DISABLE"},
                 {21, "STATUS_UNKNOWN"},    {-1, "STATUS_UNKNOWN"},
                 {1000, "STATUS_UNKNOWN"}};
    for (const auto& c : cases)
        EXPECT_EQ(nca::getStatusCodeAsString(nca::StatusCode(c.code)), QByteArray(c.name)) << c.code;
    // Every value of the list has a name of its own.
    QSet<QByteArray> names;
    for (int code = 0; code <= 20; ++code)
        names << nca::getStatusCodeAsString(nca::StatusCode(code));
    EXPECT_EQ(names.size(), 21);
    EXPECT_FALSE(names.contains("STATUS_UNKNOWN"));
}
