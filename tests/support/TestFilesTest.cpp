#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>

TEST(TestFiles, WriteMakesTheDirectoryAndReplacesTheContent)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a/b/c.txt"));
    EXPECT_EQ(TestFiles::write(file, "first version"), file);
    EXPECT_EQ(TestFiles::write(file, "second"), file);
    EXPECT_EQ(TestFiles::read(file), QByteArray("second"));
    EXPECT_TRUE(TestFiles::read(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

TEST(TestFiles, AFileThatCannotBeWrittenFailsTheTest)
{
    QTemporaryDir dir;
    const QString blocker = TestFiles::write(dir.filePath(QStringLiteral("plain")), "x");
    // A regular file where the directory should be.
    EXPECT_NONFATAL_FAILURE(TestFiles::write(blocker + QStringLiteral("/inside"), "y"), "cannot write");
}

namespace
{
/// A key file in `dir` whose ftok key is free, with a fresh semaphore under
/// it; -1 when none could be made.
int keyedSemaphore(const QString& dir, const QString& name)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString file = TestFiles::write(dir + QStringLiteral("/%1%2").arg(name).arg(attempt), "");
        const key_t key = ::ftok(QFile::encodeName(file).constData(), 1);
        const int id = ::semget(key, 1, 0600 | IPC_CREAT | IPC_EXCL);
        if (id >= 0)
            return id;
        QFile::remove(file);
    }
    return -1;
}
bool exists(int id)
{
    return ::semctl(id, 0, GETVAL) >= 0;
}
} // namespace

TEST(TestFiles, RemovesOnlyTheSemaphoresTheIdFilesName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Recorded: removed. No id file, or one naming another semaphore: the key
    // may be a stranger's, so it stays.
    const int recorded = keyedSemaphore(dir.path(), QStringLiteral("ksemfile_recorded"));
    const int unrecorded = keyedSemaphore(dir.path(), QStringLiteral("ksemfile_unrecorded"));
    const int other = keyedSemaphore(dir.path(), QStringLiteral("ksemfile_other"));
    ASSERT_GE(recorded, 0);
    ASSERT_GE(unrecorded, 0);
    ASSERT_GE(other, 0);
    for (const QString& entry : QDir(dir.path()).entryList(QDir::Files)) {
        if (entry.startsWith(QLatin1String("ksemfile_recorded")))
            TestFiles::write(dir.filePath(entry + QStringLiteral("_semid")), QByteArray::number(recorded) + '\n');
        if (entry.startsWith(QLatin1String("ksemfile_other")))
            TestFiles::write(dir.filePath(entry + QStringLiteral("_semid")), QByteArray::number(recorded) + '\n');
    }
    TestFiles::removeSemaphoresKeyedIn(dir.path());
    EXPECT_FALSE(exists(recorded));
    EXPECT_TRUE(exists(unrecorded));
    EXPECT_TRUE(exists(other));
    ::semctl(unrecorded, 0, IPC_RMID);
    ::semctl(other, 0, IPC_RMID);
}
