// The configuration export (task 47): the component handlers fill the
// archive on the export event, the reply row carries the zip archive (read
// back here with libzip), a snapshot row is written when asked for, and the
// temporary archive never outlives the task. Built twice: on SQLite (the
// snapshot in gui.db) and, with KOVO_TEST_MARIADB, on the cluster's schema.
#include "KEventHandler.h"
#include "NCAClusterDbFixture.h"
#include "NCAConfigurationExportEvent.h"
#include "NCAConfigurationExportTaskHandler.h"
#include "NCADirectiveHandler.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAFilesHandler.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <zip.h>

#ifdef KOVO_TEST_MARIADB
// The fixture class and each TEST_F below take the MariaDB name in that build, so the results of
// the two builds stay apart by suite name.
#define NCAConfigurationExportTaskTest NCAConfigurationExportTaskMariaDbTest
#endif

namespace
{
const int THIS_NODE = 3;

/// A component that adds bytes of its own to every export.
class ExtraEntryHandler : public KEventHandler
{
public:
    ExtraEntryHandler() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(93, this, &ExtraEntryHandler::onExport);
    }
    ~ExtraEntryHandler() override { disconnectEvent(93, this, &ExtraEntryHandler::onExport); }
    void onExport(NCAConfigurationExportEvent& event)
    {
        ++exports;
        blacklist = event._directivesBlacklist;
        // The explicit length 4 matters: without it QByteArray would stop at the leading zero byte
        // and the entry would be empty. Zero, 0xff and a CR LF pair are bytes that a text
        // conversion or a line-end translation on the way would change.
        event._files.insert(QStringLiteral("a_binary.bin"), QByteArray("\x00\xff\r\n", 4));
    }
    int exports = 0;
    QSet<QString> blacklist;
};

/// The archive's entries, name to bytes, in archive order.
QList<QPair<QString, QByteArray>> unzip(const QByteArray& archive)
{
    QList<QPair<QString, QByteArray>> entries;
    zip_error_t error;
    zip_error_init(&error);
    // The flag 0 tells libzip not to free the buffer: the source reads straight from archive,
    // which must stay alive and unchanged until zip_close.
    zip_source_t* source = zip_source_buffer_create(archive.constData(), zip_uint64_t(archive.size()), 0, &error);
    // ZIP_CHECKCONS adds libzip's stricter consistency checks on opening. A null source skips the
    // open and leaves the reason in error.
    zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (!zip) {
        ADD_FAILURE() << "not a zip archive: " << zip_error_strerror(&error);
        // A failed open leaves the source with the caller; after a successful one the archive owns
        // it and zip_close releases it, which is why the normal path has no zip_source_free.
        if (source)
            zip_source_free(source);
        zip_error_fini(&error);
        return entries;
    }
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, zip_uint64_t(i), 0, &stat);
        // stat.size is the uncompressed size, so the buffer fits the whole entry and a shorter
        // read fails the check below.
        QByteArray data(int(stat.size), '\0');
        zip_file_t* file = zip_fopen_index(zip, zip_uint64_t(i), 0);
        EXPECT_EQ(zip_fread(file, data.data(), stat.size), zip_int64_t(stat.size));
        zip_fclose(file);
        entries.append(qMakePair(QString::fromUtf8(stat.name), data));
    }
    zip_close(zip);
    zip_error_fini(&error);
    return entries;
}
} // namespace

class NCAConfigurationExportTaskTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        // An ASSERT in the base SetUp returns from that function alone, so its failure has to be
        // asked for here before anything below uses the database.
        if (HasFatalFailure())
            return;
        // Qt takes its temporary directory from TMPDIR on Unix. Pointing it at a directory of the
        // test's own lets leftInTmp() see just what an export leaves behind; the old value is read
        // first so that TearDown can put it back.
        oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        NCA::_config->_nodeId = THIS_NODE;
        NCATask::_filesMap.clear();
        // Each file holds its own name, then CR LF, a second line and a plain LF: functions.txt
        // becomes "functions\r\nline\n". The mixed line ends show whether the export copies bytes
        // unchanged.
        for (const char* name : {"functions", "kovo_privacy_functions", "kovo_privacy_keys", "kovo_privacy_regex"})
            install.writeFile(QStringLiteral("etc/%1.txt").arg(QLatin1String(name)), QByteArray(name) + "\r\nline\n");
        const QString phpIni = install.path(QStringLiteral("etc/php_test.ini"));
        blueprint(QStringLiteral("session.name"), QStringLiteral("SID"), QString(), phpIni);
        blueprint(QStringLiteral("memory_limit"), QStringLiteral("128M"), QString(), phpIni);
        blueprint(QStringLiteral("kovo.database.password"), QStringLiteral("s3cr3t-pw"), QString(),
                  install.path(QStringLiteral("etc/kovo_database.ini")));
        // One statement for both databases: %1 is the auto-increment keyword, %2 the binary column
        // type and %3 the type of the creation time, an integer on SQLite and a timestamp on
        // MariaDB.
        const QString snapshots = QStringLiteral("create table GUI_SNAPSHOTS (ID integer primary key %1, NAME text, "
                                                 "TYPE integer, DATA %2, CREATION_TIME %3)");
        if (isSqlite()) {
            // On SQLite the table lives in a database file of its own, opened under a connection
            // name that TearDown removes again. The directory has to exist first, because SQLite
            // creates the file but not its parent.
            gui = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test_gui"));
            QDir().mkpath(install.path(QStringLiteral("var/db")));
            gui.setDatabaseName(install.path(QStringLiteral("var/db/gui.db")));
            ASSERT_TRUE(gui.open());
            QSqlQuery q(gui);
            ASSERT_TRUE(q.exec(
                snapshots.arg(QStringLiteral("autoincrement"), QStringLiteral("blob"), QStringLiteral("integer"))));
        } else {
            sql(snapshots.arg(QStringLiteral("auto_increment"), QStringLiteral("longblob"),
                              QStringLiteral("timestamp")));
        }
        NCAConfigurationExportTaskHandler::installAll();
        directives.reset(new NCADirectiveHandler(NCAEventDispatcher::get()));
        files.reset(new NCAFilesHandler(NCAEventDispatcher::get()));
        extra.reset(new ExtraEntryHandler);
    }
    void TearDown() override
    {
        extra.reset();
        files.reset();
        directives.reset();
        if (gui.isOpen())
            gui.close();
        // QSqlDatabase is a shared handle: this member has to let go of the connection before
        // removeDatabase, or Qt warns that it is still in use. In the MariaDB build the name was
        // never added and the removal does nothing.
        gui = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("test_gui"));
        for (int id = -1; id <= 82; ++id)
            NCATaskDispatchTable::remove(id);
        NCATask::_filesMap.clear();
        qputenv("TMPDIR", oldTmp);
        NCAClusterDbFixture::TearDown();
    }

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
    /// Runs an export; the row's sequence.
    int run(const QByteArray& extraData, int nodeId = THIS_NODE)
    {
        // The row is written with one object and read back into another, so the handler works on
        // what the database returned and not on the values set here. The tests read the replies as
        // soon as this function returns.
        NCATask task(*NCA::_config, nca->_context);
        task._taskId = 47;
        task._nodeId = nodeId;
        task._extraData = extraData;
        task._auditId = 0;
        task.insert(conn);
        NCATask claimed(*NCA::_config, nca->_context);
        claimed.load(conn, false);
        EXPECT_EQ(claimed._taskId, 47);
        claimed.process(*nca, *conn.Get());
        return claimed._sequence;
    }
    /// The reply rows: sequence, task id, node id; and their bodies.
    QList<QStringList> replies()
    {
        return rows(QStringLiteral("select NCA_TASKS_SEQUENCE, TASK_ID, NODE_ID from NCA_REPLIES order by ID"));
    }
    // Index 0 is the oldest reply. The query starts before its first row, so index n takes n + 1
    // steps; with fewer rows the result is an empty array.
    QByteArray replyBody(int index)
    {
        KDbConnectionPtr other = db->getTemporaryConnection();
        QSqlQuery q(other->getDatabase());
        EXPECT_TRUE(q.exec(QStringLiteral("select REPLY_BODY from NCA_REPLIES order by ID")));
        for (int i = 0; i <= index; ++i)
            if (!q.next())
                return QByteArray();
        return q.value(0).toByteArray();
    }
    /// The snapshot rows: name, type, data, creation time.
    QList<QList<QVariant>> snapshots()
    {
        QList<QList<QVariant>> result;
        KDbConnectionPtr other;
        QSqlDatabase database = gui;
        if (!isSqlite()) {
            // other is declared outside this block because it owns the temporary connection: it
            // must live until the rows have been read, not just until the handle is copied.
            other = db->getTemporaryConnection();
            database = other->getDatabase();
        }
        QSqlQuery q(database);
        EXPECT_TRUE(q.exec(QStringLiteral("select NAME, TYPE, DATA, CREATION_TIME from GUI_SNAPSHOTS order by ID")));
        while (q.next())
            result << QList<QVariant>{q.value(0), q.value(1), q.value(2), q.value(3)};
        return result;
    }
    QList<QStringList> queued() { return rows(QStringLiteral("select TASK_ID from NCA_TASKS")); }
    QStringList leftInTmp() const { return QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

    QTemporaryDir tmp;
    QByteArray oldTmp;
    QSqlDatabase gui;
    std::unique_ptr<NCADirectiveHandler> directives;
    std::unique_ptr<NCAFilesHandler> files;
    std::unique_ptr<ExtraEntryHandler> extra;
};

TEST_F(NCAConfigurationExportTaskTest, AnExportRepliesWithTheArchiveOfEveryComponentsEntries)
{
    const int sequence = run("{}");

    ASSERT_EQ(replies(), QList<QStringList>({{QString::number(sequence), "47", QString::number(THIS_NODE)}}));
    const auto entries = unzip(replyBody(0));
    QStringList names;
    QMap<QString, QByteArray> content;
    for (const auto& entry : entries) {
        names << entry.first;
        content.insert(entry.first, entry.second);
    }
    QStringList sorted = names;
    sorted.sort();
    EXPECT_EQ(names, sorted);
    for (const char* name : {"a_binary.bin", "functions.txt", "kovo_privacy_keys.txt", "kovo_common_directives.sql",
                             "kovo_daemons_directives.sql", "kovo_extensions_directives.sql"})
        EXPECT_TRUE(names.contains(QLatin1String(name))) << name << " in " << names.join(' ').toStdString();
    // Bytes as they are: binary data and line ends kept.
    EXPECT_EQ(content.value(QStringLiteral("a_binary.bin")), QByteArray("\x00\xff\r\n", 4));
    EXPECT_EQ(content.value(QStringLiteral("functions.txt")), QByteArray("functions\r\nline\n"));
    // The directives are spread over several SQL files, so these are joined and searched as one
    // text; the test does not depend on which file holds a directive.
    QByteArray allDirectives;
    for (auto it = content.constBegin(); it != content.constEnd(); ++it)
        if (it.key().endsWith(QLatin1String(".sql")))
            allDirectives += it.value();
    EXPECT_TRUE(allDirectives.contains("session.name"));
    EXPECT_TRUE(allDirectives.contains("memory_limit"));
    // The database password never leaves the node in an export.
    for (const auto& entry : entries)
        EXPECT_FALSE(entry.second.contains("s3cr3t-pw")) << entry.first.toStdString();
    EXPECT_FALSE(allDirectives.contains("kovo.database.password"));

    EXPECT_EQ(snapshots().size(), 0);
    EXPECT_TRUE(log().contains(QStringLiteral("Export called without a snapshot name")));
    // Nothing of the archive is left in the temporary directory.
    EXPECT_EQ(leftInTmp(), QStringList());

    // A second export before the first reply was read: its own reply.
    const int second = run("{}", -1);
    // The reply carries the task's own node id, here -1 and not this node's 3, and is added next
    // to the first one.
    EXPECT_EQ(replies(), QList<QStringList>({{QString::number(sequence), "47", QString::number(THIS_NODE)},
                                             {QString::number(second), "47", "-1"}}));
    EXPECT_EQ(queued().size(), 0);
}

TEST_F(NCAConfigurationExportTaskTest, TheBlacklistRemovesExactlyTheNamedDirectives)
{
    // The second name differs from the stored memory_limit just in case; it travels to the event
    // as written and then matches nothing.
    run(R"({"directivesBlacklist":["session.name","MEMORY_LIMIT"]})");
    EXPECT_EQ(extra->blacklist, QSet<QString>({QStringLiteral("session.name"), QStringLiteral("MEMORY_LIMIT")}));
    QByteArray allDirectives;
    for (const auto& entry : unzip(replyBody(0)))
        if (entry.first.endsWith(QLatin1String(".sql")))
            allDirectives += entry.second;
    EXPECT_FALSE(allDirectives.contains("session.name"));
    // The match is case-sensitive.
    EXPECT_TRUE(allDirectives.contains("memory_limit"));
}

TEST_F(NCAConfigurationExportTaskTest, ASnapshotIsStoredOnlyWithNameAndType)
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    run(R"({"snapshotName":"before upgrade","snapshotType":2})");
    const QList<QList<QVariant>> stored = snapshots();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0][0].toString(), QStringLiteral("before upgrade"));
    EXPECT_EQ(stored[0][1].toInt(), 2);
    EXPECT_EQ(stored[0][2].toByteArray(), replyBody(0));
    if (isSqlite()) {
        EXPECT_GE(stored[0][3].toLongLong(), before);
        EXPECT_LE(stored[0][3].toLongLong(), QDateTime::currentSecsSinceEpoch());
    }
    EXPECT_TRUE(log().contains(QStringLiteral("Export called with a snapshot name: before upgrade")));
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("nca_gui_for_export")));

    // A type alone: no snapshot, the plain line.
    run(R"({"snapshotType":2})");
    // A name alone: the warning, no snapshot; the reply is still written.
    run(R"({"snapshotName":"no type"})");
    EXPECT_TRUE(log().contains(QStringLiteral("Export called without a snapshot name but without a snapshot type")));
    EXPECT_EQ(snapshots().size(), 1);
    // Three exports, three replies, one snapshot: a missing name or type costs the snapshot but
    // not the reply.
    EXPECT_EQ(replies().size(), 3);
    EXPECT_EQ(leftInTmp(), QStringList());
}

TEST_F(NCAConfigurationExportTaskTest, BadRequestsAndAMissingTemporaryDirectoryWriteNothing)
{
    // An empty text, a text that is no JSON, a blacklist that is no array and an array with a
    // number in it: each is refused as a whole.
    for (const QByteArray& bad : {QByteArray(""), QByteArray("not json"), QByteArray(R"({"directivesBlacklist":"x"})"),
                                  QByteArray(R"({"directivesBlacklist":[1]})")}) {
        SCOPED_TRACE(bad.toStdString());
        run(bad);
        EXPECT_TRUE(log().contains(
            QStringLiteral("Cannot read extra data for export configuration task: %1 .").arg(QString::fromUtf8(bad))));
    }
    // The request is checked before the export event is raised, so no component was asked for
    // entries by any of the four.
    EXPECT_EQ(extra->exports, 0);
    EXPECT_EQ(replies().size(), 0);

    // A snapshot type of the wrong kind: the reply stays, no snapshot.
    run(R"({"snapshotName":"x","snapshotType":"two"})");
    EXPECT_EQ(replies().size(), 1);
    EXPECT_EQ(snapshots().size(), 0);

    // The directory gone was never created, so no temporary file can be opened there. This failure
    // comes before the reply is written, and the count stays at the 1 of the run above.
    qputenv("TMPDIR", QFile::encodeName(tmp.path() + QStringLiteral("/gone")));
    run("{}");
    EXPECT_TRUE(log().contains(QStringLiteral("Cannot create temp file for configuration export.")));
    EXPECT_EQ(replies().size(), 1);
    EXPECT_EQ(leftInTmp(), QStringList());
}
