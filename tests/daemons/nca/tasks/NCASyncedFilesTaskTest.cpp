// The synchronised text files (new contents from the GUI, making the disk
// copies equal to the database's) and the clean-up of a node's messages.
// Built twice: on SQLite (a single server) and, with KOVO_TEST_MARIADB, on
// the cluster's MySQL schema.
#include "KException.h"
#include "NCAClusterDbFixture.h"
#include "NCARestartManager.h"
#include "NCAFiles.h"
#include "NCASyncedFilesTaskHandler.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <atomic>
#include <thread>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef KOVO_TEST_MARIADB
#define NCASyncedFilesTaskTest NCASyncedFilesTaskMariaDbTest
#endif

namespace
{
const int THIS_NODE = 3;

QByteArray items(std::initializer_list<std::pair<const char*, QString>> list)
{
    QJsonArray array;
    for (const auto& item : list)
        array.append(QJsonObject{{QStringLiteral("name"), QLatin1String(item.first)},
                                 {QStringLiteral("content"), item.second}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

/// Files this process writes cannot grow past `bytes` while it lives: a write
/// beyond stops short and then fails (EFBIG), as on a full disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &_old);
        _oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = _old;
        limit.rlim_cur = bytes;
        _set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &_old);
        std::signal(SIGXFSZ, _oldSignal);
    }
    bool isSet() const { return _set; }

private:
    rlimit _old{};
    void (*_oldSignal)(int) = nullptr;
    bool _set = false;
};
} // namespace

class NCASyncedFilesTaskTest : public NCAClusterDbFixture
{
protected:
    /// Stores a file's lines as the cluster's copy.
    void storeFile(const QString& name, const QStringList& lines)
    {
        NCAFiles record(name);
        record._lines = lines;
        record.update(conn);
    }
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        if (HasFatalFailure())
            return;
        NCA::_config->_nodeId = THIS_NODE;
        for (int id = 1; id <= 3; ++id)
            sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE) values "
                               "(%1, 'n%1', '10.0.0.%1', 0)")
                    .arg(id));
        for (const char* name : {"functions", "kovo_privacy_functions", "kovo_privacy_keys", "kovo_privacy_regex"})
            install.writeFile(QStringLiteral("etc/%1.txt").arg(QLatin1String(name)), "old\n");
        ::chmod(QFile::encodeName(file("kovo_privacy_keys")).constData(), 0640);
        NCASyncedFilesTaskHandler::installAll();
        NCARestartManager::get()->setState(0);
    }
    void TearDown() override
    {
        for (int id = -1; id <= 82; ++id)
            NCATaskDispatchTable::remove(id);
        NCARestartManager::release();
        NCAClusterDbFixture::TearDown();
    }

    QString file(const char* name) const { return install.path(QStringLiteral("etc/%1.txt").arg(QLatin1String(name))); }
    QByteArray disk(const char* name) const
    {
        return install.readFile(QStringLiteral("etc/%1.txt").arg(QLatin1String(name)));
    }
    QList<QStringList> stored(const char* name)
    {
        return rows(QStringLiteral("select LINE_NUMBER, CONTENT from NCA_FILES where NAME = '%1' order by LINE_NUMBER")
                        .arg(QLatin1String(name)));
    }
    ino_t inode(const char* name) const
    {
        struct stat st;
        return ::stat(QFile::encodeName(file(name)).constData(), &st) == 0 ? st.st_ino : 0;
    }
    QString status() { return rows(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = 3"))[0][0]; }

    void run(int nodeId, const QByteArray& extraData)
    {
        NCATask task(*NCA::_config, nca->_context);
        task._taskId = 70;
        task._nodeId = nodeId;
        task._extraData = extraData;
        task._auditId = 0;
        task.insert(conn);
        NCATask claimed(*NCA::_config, nca->_context);
        claimed.load(conn, false);
        ASSERT_EQ(claimed._taskId, 70);
        claimed.process(*nca, *conn.Get());
    }
    void sync()
    {
        NCATask task(*NCA::_config, nca->_context);
        NCASyncedFilesTaskHandler::doSyncFiles(task, conn);
    }
};

TEST_F(NCASyncedFilesTaskTest, NewContentGoesIntoTheDatabaseOntoTheDiskAndToTheOtherMembers)
{
    const QByteArray payload = items({{"kovo_privacy_keys", QStringLiteral("  password \r\ntoken\r\n\r\nsecret\r\n")},
                                      {"kovo_privacy_keys.txt", QStringLiteral("ignored")},
                                      {"functions", QStringLiteral("strlen\nmd5")}});
    run(-1, payload);

    // Line ends as line feeds, lines trimmed, the empty line and the final line end kept.
    EXPECT_EQ(disk("kovo_privacy_keys"), QByteArray("password\ntoken\n\nsecret\n"));
    EXPECT_EQ(stored("kovo_privacy_keys"),
              (QList<QStringList>{{"0", "password"}, {"1", "token"}, {"2", ""}, {"3", "secret"}, {"4", ""}}));
    EXPECT_EQ(disk("functions"), QByteArray("strlen\nmd5"));
    EXPECT_EQ(stored("functions"), (QList<QStringList>{{"0", "strlen"}, {"1", "md5"}}));
    // The name with its suffix is not one of the files; the others are still done.
    EXPECT_TRUE(log().contains(QStringLiteral("Could not map file: kovo_privacy_keys.txt to its full path")));
    EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("etc/kovo_privacy_keys.txt.txt"))));
    // Written through a new file: the mode stays, nothing is left beside it.
    EXPECT_EQ(QFileInfo(file("kovo_privacy_keys")).permissions() & 0x0777,
              QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
    EXPECT_FALSE(QFileInfo::exists(file("kovo_privacy_keys") + QStringLiteral(".tmp")));
    EXPECT_EQ(disk("kovo_privacy_regex"), QByteArray("old\n"));

    EXPECT_EQ(status(), QStringLiteral("3"));
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
    if (isSqlite())
        EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    else
        EXPECT_EQ(rows(QStringLiteral("select NODE_ID, TASK_ID, EXTRA_DATA from NCA_TASKS order by NODE_ID")),
                  (QList<QStringList>{{"1", "70", QString::fromUtf8(payload)}, {"2", "70", QString::fromUtf8(payload)}}));

    // A member's copy writes its disk only.
    sql(QStringLiteral("delete from NCA_TASKS"));
    run(THIS_NODE, items({{"kovo_privacy_keys", QStringLiteral("other")}}));
    EXPECT_EQ(disk("kovo_privacy_keys"), QByteArray("other"));
    EXPECT_EQ(stored("kovo_privacy_keys").size(), 5);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
}

TEST_F(NCASyncedFilesTaskTest, UnreadablePayloadsAndFailedStoresLeaveTheDiskAlone)
{
    for (const QByteArray& payload : {QByteArray("not json"), QByteArray(R"({"name":"functions","content":"x"})"),
                                     QByteArray(R"([{"name":"functions"}])"), QByteArray(R"([{"content":"x"}])")}) {
        run(-1, payload);
        EXPECT_TRUE(log().contains(QStringLiteral("NCATask::doUpdateFile error:"))) << payload.constData();
    }
    EXPECT_EQ(disk("functions"), QByteArray("old\n"));
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    EXPECT_EQ(status(), QStringLiteral("0"));

    // The database copy cannot be written: that file's disk copy and restart mark are skipped.
    sql(QStringLiteral("drop table NCA_FILES"));
    run(-1, items({{"functions", QStringLiteral("new")}}));
    EXPECT_TRUE(log().contains(QStringLiteral("Failed to update file content into the database. '")));
    EXPECT_EQ(disk("functions"), QByteArray("old\n"));
    EXPECT_EQ(status(), QStringLiteral("0"));
}

TEST_F(NCASyncedFilesTaskTest, ReadersSeeTheOldOrTheNewContentNeverAPart)
{
    const QString a = QString(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n")).repeated(20000);
    const QString b = QString(QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n")).repeated(20000);
    run(THIS_NODE, items({{"functions", a}}));
    const QByteArray whole[] = {a.toUtf8(), b.toUtf8()};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    const QString path = file("functions");
    std::thread reader([&] {
        while (!done) {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly)) {
                ++torn;
                continue;
            }
            const QByteArray seen = f.readAll();
            if (seen != whole[0] && seen != whole[1])
                ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 10; ++i)
        run(THIS_NODE, items({{"functions", i % 2 ? a : b}}));
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(NCASyncedFilesTaskTest, AWriteThatFailsHalfWayLeavesTheOldFileWholeAndNothingBesideIt)
{
    QStringList lines;
    for (int i = 0; i < 20000; ++i)
        lines << QStringLiteral("function_number_%1").arg(i);
    storeFile(QStringLiteral("functions"), lines);
    const QString temporary = file("functions") + QStringLiteral(".tmp");
    {
        // Room for the daemon's log to go on, not for the new content.
        const qint64 limit = QFileInfo(install.path(QStringLiteral("var/log/nca.log"))).size() + 65536;
        ASSERT_GT(lines.join(QLatin1Char('\n')).size(), limit);
        FileSizeLimit full{rlim_t(limit)};
        ASSERT_TRUE(full.isSet());
        sync();
        // The same through the task's writer, with a stale temporary file from a crash beside it.
        install.writeFile(QStringLiteral("etc/functions.txt.tmp"), "half");
        const QString failure =
            NCASyncedFilesTaskHandler::replaceFileContent(file("functions"), lines.join(QLatin1Char('\n')).toUtf8());
        EXPECT_FALSE(failure.isEmpty());
    }
    EXPECT_EQ(disk("functions"), QByteArray("old\n"));
    EXPECT_FALSE(QFileInfo::exists(temporary));
    EXPECT_TRUE(log().contains(QStringLiteral("Error while writing file content '%1'.").arg(file("functions"))))
        << log().toStdString();

    // A link planted at the temporary name is replaced, not written through.
    install.writeFile(QStringLiteral("victim"), "victim\n");
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("victim")), temporary));
    sync();
    EXPECT_EQ(disk("functions"), lines.join(QLatin1Char('\n')).toUtf8());
    EXPECT_EQ(install.readFile(QStringLiteral("victim")), QByteArray("victim\n"));
    EXPECT_FALSE(QFileInfo::exists(temporary));
    EXPECT_FALSE(QFileInfo(temporary).isSymLink());
}

TEST_F(NCASyncedFilesTaskTest, SyncMakesTheDiskEqualToTheDatabaseAndCreatesNoFile)
{
    storeFile(QStringLiteral("functions"), {QStringLiteral("strlen"), QStringLiteral("md5")});
    storeFile(QStringLiteral("kovo_privacy_keys"), {QStringLiteral("old")});
    storeFile(QStringLiteral("kovo_privacy_regex"), {QStringLiteral("x.*")});
    install.writeFile(QStringLiteral("etc/functions.txt"), "strlen\nmd5");
    QFile::remove(file("kovo_privacy_regex"));
    const ino_t untouched = inode("functions");

    sync();

    EXPECT_EQ(disk("functions"), QByteArray("strlen\nmd5"));
    EXPECT_TRUE(log().contains(QStringLiteral("is already up-to-date")));
    EXPECT_EQ(inode("functions"), untouched);
    // Only a trailing line feed more on disk: rewritten without it.
    EXPECT_EQ(disk("kovo_privacy_keys"), QByteArray("old"));
    // The database holds nothing for this one: the node's copy stays, since
    // an emptied privacy list would stop masking what it names.
    EXPECT_EQ(disk("kovo_privacy_functions"), QByteArray("old\n"));
    // A missing file stays missing; the others were still done.
    EXPECT_FALSE(QFileInfo::exists(file("kovo_privacy_regex")));
    EXPECT_TRUE(log().contains(QStringLiteral("Error while opening file '%1' for read.").arg(file("kovo_privacy_regex"))));
}

TEST_F(NCASyncedFilesTaskTest, CleaningMessagesRemovesOnlyThisNodesEntries)
{
    for (int node : {3, 2}) {
        sql(QStringLiteral("insert into NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, DETAILS, TYPE) values (%1, 0, 'k', '', 1)")
                .arg(node));
        sql(QStringLiteral("insert into NCA_NOTIFICATIONS (TYPE, SEVERITY, CREATION_TIME, SHOW_AT, NODE_ID) values "
                           "(%2, 1, %3, 0, %1)")
                .arg(node)
                .arg(node == 3 ? 21 : 9)
                .arg(nowSql()));
    }
    NCATask task(*NCA::_config, nca->_context);
    NCASyncedFilesTaskHandler::doCleanMessages(task, conn);
    EXPECT_EQ(rows(QStringLiteral("select NODE_ID from NCA_MESSAGES")), (QList<QStringList>{{"2"}}));
    EXPECT_EQ(rows(QStringLiteral("select NODE_ID from NCA_NOTIFICATIONS")), (QList<QStringList>{{"2"}}));

    sql(QStringLiteral("drop table NCA_MESSAGES"));
    EXPECT_THROW(NCASyncedFilesTaskHandler::doCleanMessages(task, conn), KException);
}
