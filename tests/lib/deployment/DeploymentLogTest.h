#ifndef DEPLOYMENTLOGTEST_H
#define DEPLOYMENTLOGTEST_H

// A test with a private temporary directory whose deployment log (KD_LOG)
// is captured, so that it can check the lines the package code writes.
#include "KDCommon.h"
#include "TestLogCapture.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

class DeploymentLogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previousLog = KD_LOG;
        KD_LOG = log.id();
    }
    void TearDown() override { KD_LOG = previousLog; }

    QString path(const QString& relative) const { return dir.filePath(relative); }

    QTemporaryDir dir;
    TestLogCapture log;
    KDebug::StreamId previousLog = KDebug::STDERR;
};

#endif // DEPLOYMENTLOGTEST_H
