// The audit progress record: what an empty and a full record hold, and that
// a copy is a working copy of its own.
#include "NCAAuditProgress.h"

#include <gtest/gtest.h>

#include <QtCore/QSysInfo>

TEST(NCAAuditProgressTest, AnEmptyRecordHasAuditIdZeroNoStepAndNoTexts)
{
    const NCAAuditProgress empty;
    EXPECT_EQ(empty.getAuditId(), 0);
    EXPECT_EQ(empty.getProgress(), NCAAuditProgress::AUDIT_PROGRESS_NONE);
    EXPECT_EQ(int(empty.getProgress()), -1);
    EXPECT_TRUE(empty._user.isEmpty());
    EXPECT_TRUE(empty._hostName.isEmpty());
    EXPECT_TRUE(empty.getSubject().isEmpty());
    EXPECT_TRUE(empty.getExtraData().isEmpty());
}

TEST(NCAAuditProgressTest, AFullRecordIsAdminsOnThisHostAndItsCopyChangesAlone)
{
    NCAAuditProgress started(17, 3, QStringLiteral("http://shop/"), NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    EXPECT_EQ(started.getAuditId(), 17);
    EXPECT_EQ(started._user, QStringLiteral("admin"));
    EXPECT_EQ(started._hostName, QSysInfo::machineHostName());
    EXPECT_EQ(started.getSubject(), QStringLiteral("http://shop/"));
    EXPECT_TRUE(started.getExtraData().isEmpty());

    NCAAuditProgress working;
    working = started;
    working._progress = NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK;
    EXPECT_EQ(working.getAuditId(), 17);
    EXPECT_EQ(working.getSubject(), started.getSubject());
    EXPECT_EQ(int(working.getProgress()), 2);
    EXPECT_EQ(int(started.getProgress()), 1);
    // The values the node agent's report reads back from the rows.
    EXPECT_EQ(int(NCAAuditProgress::AUDIT_PROGRESS_REQUESTED), 0);
    EXPECT_EQ(int(NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED), 3);
}
