#ifndef SHMTESTDIR_H
#define SHMTESTDIR_H

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

/// Fixture base: shared-memory files of the test go to a private directory.
class ShmTestDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        qputenv("KOVO_TMPDIR", _dir.path().toLocal8Bit());
        qunsetenv("INSTALLATION_UID");
    }

    QString path(const char* name) const { return _dir.filePath(QStringLiteral("kshm_") + QLatin1String(name)); }

    QTemporaryDir _dir;
};

#endif // SHMTESTDIR_H
