// A test that points a variable elsewhere leaves the process environment as
// it found it, an unset variable unset.
#include "TestEnvironment.h"

#include <gtest/gtest.h>

TEST(TestEnvironmentVariable, PutsBackTheOldStateAnUnsetVariableIncluded)
{
    const char* const name = "KOVO_TEST_ENVIRONMENT_VARIABLE";
    struct Case
    {
        bool wasSet;
        const char* before;
    } cases[] = {{false, ""}, {true, ""}, {true, "/var/tmp/node"}};
    for (const Case& c : cases) {
        if (c.wasSet)
            qputenv(name, c.before);
        else
            qunsetenv(name);
        {
            TestEnvironmentVariable variable(name, "/tmp/install/tmp");
            EXPECT_EQ(qgetenv(name), QByteArray("/tmp/install/tmp"));
        }
        EXPECT_EQ(qEnvironmentVariableIsSet(name), c.wasSet) << c.before;
        EXPECT_EQ(qgetenv(name), QByteArray(c.before));
    }
    qunsetenv(name);
}
