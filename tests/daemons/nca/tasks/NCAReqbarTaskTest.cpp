// The inspection-toolbar tasks against the toolbar library's stand-in:
// switching the toolbar off in the blueprint and its ini file, trimming the
// URL-tracking data, and the list of valid access tokens the PHP workers
// read. Built twice: on SQLite (a single server, tokens in reqbar.db) and,
// with KOVO_TEST_MARIADB, on the cluster's MySQL schema.
#include "KEventHandler.h"
#include "KReqbar.h"
#include "NCAClusterDbFixture.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAReqbarTaskHandler.h"
#include "NCARestartManager.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <sys/stat.h>

#ifdef KOVO_TEST_MARIADB
#define NCAReqbarTaskTest NCAReqbarTaskMariaDbTest
#endif

namespace
{
const int THIS_NODE = 3;

class ToolbarEventRecorder : public KEventHandler
{
public:
    ToolbarEventRecorder() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(16, this, &ToolbarEventRecorder::onWritten);
        connectEvent(97, this, &ToolbarEventRecorder::onEvent);
        connectEvent(98, this, &ToolbarEventRecorder::onEvent);
    }
    ~ToolbarEventRecorder() override
    {
        disconnectEvent(16, this, &ToolbarEventRecorder::onWritten);
        disconnectEvent(97, this, &ToolbarEventRecorder::onEvent);
        disconnectEvent(98, this, &ToolbarEventRecorder::onEvent);
    }
    void onWritten(NCADirectiveModifiedEvent& event)
    {
        seen << QStringLiteral("16 %1 %2 %3 %4")
                    .arg(event._name, QFileInfo(event._iniFile).fileName(), event._oldValue, event._newValue);
    }
    void onEvent(NCAEvent& event) { seen << QString::number(event._eventId); }

    QStringList seen;
};
} // namespace

class NCAReqbarTaskTest : public NCAClusterDbFixture
{
protected:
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
        NCAReqbarTaskHandler::installAll();
        NCARestartManager::get()->setState(0);
        KReqbar::instance()->setCleanupFailure(QString());
        recorder.reset(new ToolbarEventRecorder);
        tokens = isSqlite() ? QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test_reqbar"))
                            : QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("test_reqbar"));
        if (isSqlite()) {
            QDir().mkpath(install.path(QStringLiteral("var/db")));
            tokens.setDatabaseName(install.path(QStringLiteral("var/db/reqbar.db")));
        } else {
            tokens.setHostName(maria->host());
            tokens.setPort(maria->port());
            tokens.setUserName(maria->user());
            tokens.setPassword(maria->password());
            tokens.setDatabaseName(maria->database());
        }
        ASSERT_TRUE(tokens.open());
        tokenSql(QStringLiteral("create table reqbar_access_tokens (id integer primary key, name text, "
                                "token varchar(255), run_actions integer not null default 0, inject integer not null "
                                "default 0, allowed_hosts text, base_url text, ttl integer)"));
    }
    void TearDown() override
    {
        recorder.reset();
        if (tokens.isOpen())
            tokens.close();
        tokens = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("test_reqbar"));
        for (int id = -1; id <= 82; ++id)
            NCATaskDispatchTable::remove(id);
        KReqbar::release();
        NCARestartManager::release();
        NCAClusterDbFixture::TearDown();
    }

    void tokenSql(const QString& statement)
    {
        QSqlQuery q(tokens);
        ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString();
    }
    void addToken(int id, const QString& name, qint64 ttl)
    {
        tokenSql(
            QStringLiteral("insert into reqbar_access_tokens (id, name, token, inject, allowed_hosts, base_url, ttl) "
                           "values (%1, '%2', 't%1', 1, '10.0.0.1, 10.0.0.2', 'http://a/', %3)")
                .arg(id)
                .arg(name)
                .arg(ttl));
    }
    /// A directive row of the blueprint, written as the blueprint writes it.
    void blueprint(const QString& name, const QString& value, const QString& extension, const QString& iniFile)
    {
        NCADirectives row;
        row.name = name;
        row.diskValue = value;
        row.memoryValue = value;
        row.extension = extension;
        row.iniFile = iniFile;
        row.update(conn);
    }
    void run(int taskId, int nodeId)
    {
        NCATask task(*NCA::_config, nca->_context);
        task._taskId = taskId;
        task._nodeId = nodeId;
        task._auditId = 0;
        task.insert(conn);
        NCATask claimed(*NCA::_config, nca->_context);
        claimed.load(conn, false);
        ASSERT_EQ(claimed._taskId, taskId);
        claimed.process(*nca, *conn.Get());
    }
    QList<QStringList> queued()
    {
        return rows(
            QStringLiteral("select NODE_ID, TASK_ID, coalesce(EXTRA_DATA, '') from NCA_TASKS order by NODE_ID"));
    }
    QList<QStringList> copies(int taskId)
    {
        if (isSqlite())
            return {};
        return {{"1", QString::number(taskId), ""}, {"2", QString::number(taskId), ""}};
    }
    QString accessFile() const
    {
        return QDir(NCA::_config->_confDir).filePath(QStringLiteral("oxlen_selective_access.json"));
    }
    QByteArray readAccessFile() const
    {
        QFile file(accessFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QString status(int node)
    {
        return rows(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = %1").arg(node))[0][0];
    }

    QSqlDatabase tokens;
    std::unique_ptr<ToolbarEventRecorder> recorder;
};

TEST_F(NCAReqbarTaskTest, TheAccessFileListsTheTokensStillValidInTheirOrder)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    addToken(1, QStringLiteral("first"), now + 3600);
    addToken(2, QStringLiteral("expired"), now - 5);
    addToken(3, QStringLiteral("third"), now + 60);
    QFile(accessFile()).open(QIODevice::WriteOnly);
    ::chmod(QFile::encodeName(accessFile()).constData(), 0640);

    run(61, -1);

    const QByteArray text = readAccessFile();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    ASSERT_TRUE(document.isArray());
    const QJsonArray list = document.array();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject()[QStringLiteral("name")].toString(), QStringLiteral("first"));
    EXPECT_EQ(list[1].toObject()[QStringLiteral("name")].toString(), QStringLiteral("third"));
    EXPECT_EQ(list[1].toObject()[QStringLiteral("ttl")].toDouble(), double(now + 60));
    EXPECT_EQ(list[0].toObject()[QStringLiteral("allowed_hosts")].toArray(),
              QJsonArray({QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")}));
    // Formatted, replaced through a new file that kept the mode.
    EXPECT_TRUE(text.contains("\n\t"));
    EXPECT_FALSE(QFileInfo::exists(accessFile() + QStringLiteral(".tmp")));
    EXPECT_EQ(QFileInfo(accessFile()).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
    EXPECT_TRUE(log().contains(QStringLiteral("Access tokens: 3")));
    EXPECT_EQ(queued(), copies(61));
    // The single server's named connection is gone again.
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("reqbar")));

    // Every token expired: an empty list.
    sql(QStringLiteral("delete from NCA_TASKS"));
    tokenSql(QStringLiteral("update reqbar_access_tokens set ttl = %1").arg(now - 1));
    run(61, THIS_NODE);
    EXPECT_EQ(QJsonDocument::fromJson(readAccessFile()).array(), QJsonArray());
    EXPECT_EQ(queued(), QList<QStringList>());
}

TEST_F(NCAReqbarTaskTest, AnAccessFileThatAlreadyHoldsTheListIsLeftAsItIs)
{
    const auto inode = [this] {
        struct stat info;
        return ::stat(QFile::encodeName(accessFile()).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    addToken(1, QStringLiteral("first"), now + 3600);
    run(61, THIS_NODE);
    const QByteArray first = readAccessFile();
    const ino_t written = inode();
    ASSERT_NE(written, ino_t(0));

    // The same list again: the file is not replaced.
    sql(QStringLiteral("delete from NCA_TASKS"));
    run(61, THIS_NODE);
    EXPECT_EQ(inode(), written);
    EXPECT_EQ(readAccessFile(), first);

    // Another list, or a file that holds something else, is written.
    sql(QStringLiteral("delete from NCA_TASKS"));
    addToken(2, QStringLiteral("second"), now + 3600);
    run(61, THIS_NODE);
    EXPECT_NE(inode(), written);
    EXPECT_EQ(QJsonDocument::fromJson(readAccessFile()).array().size(), 2);
    const QByteArray second = readAccessFile();
    QFile edited(accessFile());
    ASSERT_TRUE(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
    edited.write(QByteArray(second).replace("second", "secund"));
    edited.close();
    sql(QStringLiteral("delete from NCA_TASKS"));
    run(61, THIS_NODE);
    EXPECT_EQ(readAccessFile(), second);
}

TEST_F(NCAReqbarTaskTest, AnAccessFileThatCannotBeWrittenOrTokensThatCannotBeReadAreLogged)
{
    // A directory where the file goes: the rename fails, the copies still go.
    QDir().mkpath(accessFile());
    addToken(1, QStringLiteral("first"), QDateTime::currentSecsSinceEpoch() + 3600);
    run(61, -1);
    EXPECT_TRUE(log().contains(QStringLiteral("Failed to open file: %1 for write.").arg(accessFile())))
        << log().toStdString();
    EXPECT_TRUE(QFileInfo(accessFile()).isDir());
    EXPECT_FALSE(QFileInfo::exists(accessFile() + QStringLiteral(".tmp")));
    EXPECT_EQ(queued(), copies(61));
    QDir(accessFile()).removeRecursively();

    // No token table: the old file stays as it was, nothing is copied.
    sql(QStringLiteral("delete from NCA_TASKS"));
    QFile old(accessFile());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("[\"old\"]");
    old.close();
    tokenSql(QStringLiteral("drop table reqbar_access_tokens"));
    run(61, -1);
    EXPECT_TRUE(log().contains(QStringLiteral("Error occured while writing Oxlen access file.")));
    EXPECT_EQ(readAccessFile(), QByteArray("[\"old\"]"));
    EXPECT_EQ(queued(), QList<QStringList>());
}

TEST_F(NCAReqbarTaskTest, DisablingTheToolbarRewritesItsIniLineAndMarksTheNodeForRestart)
{
    const QString ini = install.path(QStringLiteral("etc/toolbar_test.ini"));
    install.writeFile(QStringLiteral("etc/toolbar_test.ini"),
                      "; the toolbar\n[toolbar]\noxlen.enable=1\n; keep it\noxlen.collect=1\n");
    blueprint(QStringLiteral("oxlen.enable"), QStringLiteral("1"), QString(), ini);

    run(59, -1);

    const QByteArray written = install.readFile(QStringLiteral("etc/toolbar_test.ini"));
    EXPECT_TRUE(written.contains("; the toolbar\n")) << written.toStdString();
    EXPECT_TRUE(written.contains("; keep it\n"));
    EXPECT_TRUE(written.contains("oxlen.enable=0"));
    EXPECT_TRUE(written.contains("oxlen.collect=1"));
    EXPECT_EQ(rows(QStringLiteral("select DISK_VALUE from NCA_PHP_EXTENSIONS_DIRECTIVES where NAME = 'oxlen.enable'")),
              QList<QStringList>({{"0"}}));
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("16 oxlen.enable toolbar_test.ini 1 0")}));
    EXPECT_EQ(status(THIS_NODE), QStringLiteral("3"));
    EXPECT_EQ(status(1), QStringLiteral("0"));
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
    EXPECT_TRUE(log().contains(QStringLiteral("Node status updated to STATUS_RESTART_REQUIRED")));
    EXPECT_EQ(queued(), copies(59));

    // The copy on a member changes that member only.
    sql(QStringLiteral("delete from NCA_TASKS"));
    recorder->seen.clear();
    run(59, THIS_NODE);
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("16 oxlen.enable toolbar_test.ini 0 0")}));
    EXPECT_EQ(queued(), QList<QStringList>());
}

TEST_F(NCAReqbarTaskTest, DisablingAToolbarTheBlueprintDoesNotKnowChangesNothing)
{
    install.writeFile(QStringLiteral("etc/toolbar_test.ini"), "oxlen.enable=1\n");
    run(59, -1);
    EXPECT_TRUE(log().contains(QStringLiteral(
        "Error occured while disabling Reqbar: Could not locate directive 'oxlen.enable' in the database")));
    EXPECT_EQ(install.readFile(QStringLiteral("etc/toolbar_test.ini")), QByteArray("oxlen.enable=1\n"));
    EXPECT_EQ(status(THIS_NODE), QStringLiteral("0"));
    EXPECT_EQ(NCARestartManager::get()->state(), 0);
    EXPECT_EQ(recorder->seen, QStringList());
    EXPECT_EQ(queued(), QList<QStringList>());
}

TEST_F(NCAReqbarTaskTest, TrimmingKeepsTheConfiguredNumberOfUrls)
{
    const QString ini = install.path(QStringLiteral("etc/toolbar_test.ini"));
    install.writeFile(QStringLiteral("etc/toolbar_test.ini"), "oxlen.cleanup_keep_urls=250\n");
    blueprint(QStringLiteral("oxlen.cleanup_keep_urls"), QStringLiteral("250"), QStringLiteral("Kovo Reqbar"), ini);
    run(60, -1);
    sql(QStringLiteral(
        "update NCA_KOVO_EXTENSIONS_DIRECTIVES set DISK_VALUE = 'many' where NAME = 'oxlen.cleanup_keep_urls'"));
    run(60, THIS_NODE);
    EXPECT_EQ(KReqbar::instance()->cleanups(), QList<unsigned>({250u, 0u}));
    EXPECT_TRUE(log().contains(QStringLiteral("Will cleanup url tracking db with 250 urls to keep")));
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("97"), QStringLiteral("97")}));
    // Not copied to the other members.
    EXPECT_EQ(queued(), QList<QStringList>());

    recorder->seen.clear();
    KReqbar::instance()->setCleanupFailure(QStringLiteral("store locked"));
    run(60, THIS_NODE);
    EXPECT_TRUE(log().contains(QStringLiteral("KReqbar::cleanupDb store locked")));
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("98")}));
}
