// Temporary names, renames, existence and whole-file reads.
#include "KFileUtils.h"

#include "KException.h"
#include "TestFiles.h"
#include "TestLogCapture.h"

#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(KFileUtils, TmpFileNameAppendsProcessThreadAndRandomNumber)
{
    const QString base = QStringLiteral("/d/a.db");
    const QString prefix = base + QString::number(::getpid()) + QString::number(qint64(pthread_self()));
    QSet<QString> names;
    for (int i = 0; i < 200; ++i) {
        const QString name = KFileUtils::tmpFileName(base);
        ASSERT_TRUE(name.startsWith(prefix)) << name.toStdString();
        bool ok = false;
        const int random = name.mid(prefix.size()).toInt(&ok);
        ASSERT_TRUE(ok);
        EXPECT_GE(random, 1);
        EXPECT_LE(random, 12544);
        names.insert(name);
    }
    EXPECT_GT(names.size(), 150);
}

TEST(KFileUtils, RenameReplacesTargetAndThrowsNamingBothPaths)
{
    QTemporaryDir dir;
    const QString src = dir.filePath(QStringLiteral("src"));
    const QString dst = dir.filePath(QStringLiteral("dst"));
    TestFiles::write(src, "new");
    TestFiles::write(dst, "old");
    KFileUtils::renameFile(src, dst);
    EXPECT_FALSE(QFile::exists(src));
    QFile f(dst);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("new"));

    try {
        KFileUtils::renameFile(src, dst);
        FAIL() << "renaming a missing file must throw";
    } catch (KException& e) {
        EXPECT_EQ(QString::fromLatin1(e.what()), QStringLiteral("Unable to rename DB file from %1 to %2").arg(src, dst));
    }
}

TEST(KFileUtils, ExistsFollowsLinksAndAcceptsDirectories)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("f"));
    TestFiles::write(file, "");
    EXPECT_TRUE(KFileUtils::exists(file));
    EXPECT_TRUE(KFileUtils::exists(dir.path()));
    EXPECT_FALSE(KFileUtils::exists(dir.filePath(QStringLiteral("missing"))));
    const QString dangling = dir.filePath(QStringLiteral("dangling"));
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(dangling).constData()), 0);
    EXPECT_FALSE(KFileUtils::exists(dangling));
}

TEST(KFileUtils, SetFileOwnerChangesUserAndGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing the owner needs root";
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("f"));
    TestFiles::write(file, "x");
    KFileUtils::setFileOwner(file, 1234, 5678);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    KFileUtils::setFileOwner(dir.filePath(QStringLiteral("missing")), 1, 1); // silently nothing
}

TEST(KFileUtils, CreateFileIfMissingGivesExactlyItsModeAndGroupAndLeavesWhatIsThere)
{
    QTemporaryDir dir;
    const auto statOf = [](const QString& path) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        ::lstat(QFile::encodeName(path).constData(), &st);
        return st;
    };
    // The mode whatever the umask, which only ever takes bits away.
    const mode_t old = ::umask(027);
    const QString fresh = dir.filePath(QStringLiteral("fresh.db"));
    EXPECT_TRUE(KFileUtils::createFileIfMissing(fresh, 0660, unsigned(-1)));
    ::umask(old);
    EXPECT_EQ(statOf(fresh).st_mode & 07777, 0660u);
    EXPECT_EQ(statOf(fresh).st_size, 0);
    EXPECT_EQ(statOf(fresh).st_gid, ::getegid());

    // Something already there: true, and nothing of it changes; a link is not followed.
    const QString kept = dir.filePath(QStringLiteral("kept.db"));
    TestFiles::write(kept, "rows");
    ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0600), 0);
    EXPECT_TRUE(KFileUtils::createFileIfMissing(kept, 0660, unsigned(-1)));
    EXPECT_EQ(statOf(kept).st_mode & 07777, 0600u);
    EXPECT_EQ(TestFiles::read(kept), "rows");
    const QString link = dir.filePath(QStringLiteral("link.db"));
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath(QStringLiteral("target.db"))).constData(),
                        QFile::encodeName(link).constData()),
              0);
    EXPECT_TRUE(KFileUtils::createFileIfMissing(link, 0660, unsigned(-1)));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("target.db"))));

    // A directory that is not there: false with the reason.
    EXPECT_FALSE(KFileUtils::createFileIfMissing(dir.filePath(QStringLiteral("no/such.db")), 0660, unsigned(-1)));
    EXPECT_EQ(errno, ENOENT);

    if (::geteuid() == 0) {
        const QString grouped = dir.filePath(QStringLiteral("grouped.db"));
        EXPECT_TRUE(KFileUtils::createFileIfMissing(grouped, 0660, 5678));
        EXPECT_EQ(statOf(grouped).st_gid, 5678u);
        EXPECT_EQ(statOf(grouped).st_mode & 07777, 0660u);
    }
}

TEST(KFileUtils, ReadFileCases)
{
    TestLogCapture log;
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty"));
    const QString withNul = dir.filePath(QStringLiteral("nul"));
    const QString text = dir.filePath(QStringLiteral("text"));
    TestFiles::write(empty, "");
    TestFiles::write(withNul, QByteArray("before\0after", 12));
    TestFiles::write(text, "line1\r\nl\xc3\xa4ne2\n");

    QString content = QStringLiteral("earlier");
    EXPECT_TRUE(KFileUtils::readFile(empty, content, log.id()));
    EXPECT_TRUE(content.isEmpty());
    EXPECT_TRUE(log.text().contains(QStringLiteral("Successfully read file:  ") + empty));

    EXPECT_TRUE(KFileUtils::readFile(withNul, content, log.id()));
    EXPECT_EQ(content, QStringLiteral("before"));

    EXPECT_TRUE(KFileUtils::readFile(text, content, log.id()));
    EXPECT_EQ(content, QString::fromUtf8("line1\r\nl\xc3\xa4ne2\n"));

    const QString missing = dir.filePath(QStringLiteral("missing"));
    EXPECT_FALSE(KFileUtils::readFile(missing, content, log.id()));
    EXPECT_EQ(content, QString::fromUtf8("line1\r\nl\xc3\xa4ne2\n"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("ERROR] Unable to open ") + missing));
}
