#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>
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
/// it; -1 when none could be made. A file whose key another process's
/// semaphore holds is kept until the end: removed at once, its inode (and so
/// its key) would come straight back for the next file.
int keyedSemaphore(const QString& dir, const QString& name)
{
    QStringList taken;
    int id = -1;
    for (int attempt = 0; attempt < 16 && id < 0; ++attempt) {
        const QString file = TestFiles::write(dir + QStringLiteral("/%1%2").arg(name).arg(attempt), "");
        const key_t key = ::ftok(QFile::encodeName(file).constData(), 1);
        id = ::semget(key, 1, 0600 | IPC_CREAT | IPC_EXCL);
        if (id < 0)
            taken << file;
    }
    for (const QString& file : taken)
        QFile::remove(file);
    return id;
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
    // However the test ends: a semaphore left would hold its key for later runs.
    struct Removed
    {
        int ids[3];
        ~Removed()
        {
            for (const int id : ids)
                if (id >= 0)
                    ::semctl(id, 0, IPC_RMID);
        }
    } removed{{recorded, unrecorded, other}};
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
}
