/*
 * Builds a site on disk in two independent parts: the directory layout and the two SQLite
 * databases. The layout step copies embedded resources out, edits two ini files through KScanDir,
 * and is skipped once the ini file it writes last exists. Both database steps fill in a
 * DatabaseKind and hand it to one shared routine, which opens the file, runs a schema script, then
 * a seed script. That routine judges by the database file itself, not by the layout's marker.
 * Scripts and templates come from the resource tree, which a static object registers at load,
 * before a method here can need it.
 */
#include "StandaloneConfigMaker.h"

#include "KDbTransaction.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

#include <optional>

// The embedded resource tree lives as long as the loaded module.
static void initAzureResources()
{
    // Qt's resource macros must be used outside a namespace, which is why this function and its
    // counterpart stand before the anonymous one.
    Q_INIT_RESOURCE(AzureResources);
}

static void cleanupAzureResources()
{
    Q_CLEANUP_RESOURCE(AzureResources);
}

namespace {

// Ties the resource tree to a static object: the constructor registers it at load and the
// destructor takes it away at unload.
struct AzureResourcesRegistration {
    AzureResourcesRegistration() { initAzureResources(); }
    ~AzureResourcesRegistration() { cleanupAzureResources(); }
} s_azureResources;

// Looked for in schema scripts only. Every occurrence in one script gets the same fresh key, and a
// script without it runs unchanged.
const char* const WebApiKeyPlaceholder = "KOVO_WEBAPI_KEY_HASH";

/// 256 bits of the system's random source, in lower-case hexadecimal.
QByteArray freshWebApiKey()
{
    // 8 words of 4 bytes make 32 bytes, which toHex() turns into 64 characters.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex();
}

// A resource that can't be opened and one that is empty both give an empty array, which
// createDatabase takes as no script to run.
QByteArray readResource(const QString& resource)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

// What differs between the two databases. The pointers refer to string literals, so the static
// instances own nothing and need no clean-up.
struct StandaloneConfigMaker::DatabaseKind {
    const char* file;
    const char* connection;
    const char* schema;
    const char* seed;
    bool seedInTransaction;
    const char* logPrefix;
};

StandaloneConfigMaker* StandaloneConfigMaker::_s_instance = nullptr;

StandaloneConfigMaker* StandaloneConfigMaker::instance()
{
    if (!_s_instance)
        _s_instance = new StandaloneConfigMaker();
    return _s_instance;
}

// Pointers and references got from instance() end here. Resetting the field lets a later
// instance() build a new object and makes a second free() harmless.
void StandaloneConfigMaker::free()
{
    delete _s_instance;
    _s_instance = nullptr;
}

QString StandaloneConfigMaker::sitePath(const QString& relative)
{
    return KovoServerInfo::cloudHostPath(QStringLiteral("data/oxlen/") + relative);
}

// Only the file's presence counts; its contents are not looked at.
bool StandaloneConfigMaker::isExists() const
{
    return QFile::exists(sitePath(QStringLiteral("etc/cfg/oxlen.ini")));
}

void StandaloneConfigMaker::createDirectoryLayoutIfNeeded()
{
    if (isExists())
        return;
    // mkpath() also makes missing parents and accepts directories that are already there, so a
    // layout that stopped half-way can be run again.
    const QDir data(KovoServerInfo::cloudHostPath(QStringLiteral("data")));
    for (const char* dir : {"oxlen/data", "oxlen/data/db", "oxlen/data/plugins", "oxlen/etc", "oxlen/etc/cfg",
                            "oxlen/share", "oxlen/share/scripts", "oxlen/tmp"})
        data.mkpath(QString::fromLatin1(dir));

    // Extraction overwrites: as long as the marker is missing, a new run replaces these files,
    // whatever they held.
    for (const char* name :
         {"reqbar_header.html", "reqbar_footer.html", "DirectiveWriter.php", "OxlenDbCleanup.php", "OxlenToken.php"})
        doExtractFilEFromResource(QStringLiteral(":/") + QLatin1String(name),
                                  sitePath(QStringLiteral("share/scripts/") + QLatin1String(name)));

    const QString guiIni = sitePath(QStringLiteral("etc/ks_ui.ini"));
    doExtractFilEFromResource(QStringLiteral(":/ks_ui.ini"), guiIni);
    {
        KScanDir gui(KDebug::STDERR);
        gui.addFile(guiIni);
        // The extracted file has to be read before the value is set, so that the flush writes its
        // other entries along with the changed one.
        gui.scan();
        gui.setStringValue(QStringLiteral("kovo_gui.completed"), QStringLiteral("true"));
        gui.flushWithSections();
    }

    QFile settings(sitePath(QStringLiteral("etc/kovo_database.ini")));
    if (settings.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        settings.write("kovo.database.type=SQLITE\n"
                       "kovo.database.name=\n"
                       "kovo.database.host_name=\n"
                       "kovo.database.port=3306\n"
                       "kovo.database.user=\n"
                       "kovo.database.password=\n");
        settings.close();
    }

    // Written last: it marks the layout as made.
    const QString oxlenIni = sitePath(QStringLiteral("etc/cfg/oxlen.ini"));
    doExtractFilEFromResource(QStringLiteral(":/oxlen.ini"), oxlenIni);
    KScanDir oxlen(KDebug::STDERR);
    oxlen.addFile(oxlenIni);
    oxlen.scan();
    oxlen.setStringValue(QStringLiteral("oxlen.extensions_dir"),
                         QLatin1Char('"') + sitePath(QStringLiteral("data/oxlen/extensions")) + QLatin1Char('"'));
    oxlen.flush();
}

// The resource is opened and read before the target is touched, so a missing resource leaves an
// existing destination as it was. Otherwise the destination is truncated and replaced whole.
void StandaloneConfigMaker::doExtractFilEFromResource(const QString& resource, const QString& destination)
{
    QFile source(resource);
    if (!source.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = source.readAll();
    QFile target(destination);
    if (target.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        target.write(bytes);
        target.close();
    }
}

// Works without the layout's marker: removing this database's file is enough to have it made again
// by the next call.
void StandaloneConfigMaker::createDatabaseIfNeeded(KDebug::StreamId log)
{
    static const DatabaseKind toolbar = {"reqbar.db",
                                         "OxlenAzureDb",
                                         ":/reqbar_sqlite_create_database.sql",
                                         ":/reqbar_fixtures.sql",
                                         false,
                                         "OxlenAzureConfigMaker::createDatabaseIfNeeded (oxlen): "};
    createDatabase(toolbar, log);
}

// Has its own connection name, so it and the toolbar's database don't displace each other in Qt's
// connection registry. Unlike the toolbar's, its seed is wrapped in one transaction.
void StandaloneConfigMaker::createGUIDatabaseIfNeeded(KDebug::StreamId log)
{
    static const DatabaseKind gui = {"gui.db",
                                     "OxlenAzureGUIDb",
                                     ":/gui_sqlite_create_database.sql",
                                     ":/gui_sqlite_acl_fixtures.sql",
                                     true,
                                     "OxlenAzureConfigMaker::createGUIDatabaseIfNeeded: "};
    createDatabase(gui, log);
}

// Reports failure only to the log: a KException ends the work here and the caller gets no result.
void StandaloneConfigMaker::createDatabase(const DatabaseKind& kind, KDebug::StreamId log)
{
    try {
        const KovoServerInfo info{QString(), QString()};
        const QString path = info.getDbDir() + QLatin1Char('/') + QLatin1String(kind.file);
        // SQLite may leave a file of 0 bytes when a database is opened but nothing is written.
        // Such a file counts as missing and is filled; one of 4096 bytes is left alone.
        const QFileInfo existing(path);
        if (existing.exists() && existing.size() > 0)
            return;
        const QString name = QLatin1String(kind.connection);
        // The connection stays registered when this method ends, so a second call in the same
        // process can find its name taken.
        if (QSqlDatabase::contains(name))
            QSqlDatabase::removeDatabase(name);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            // Connect options take effect at open(), so they must be set before it. The value is
            // in milliseconds: a statement waits up to 60 seconds for another connection's lock
            // before it fails as busy.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
            if (!db.open())
                throw KException(
                    QStringLiteral("Unable to connect to sqlite database: %1. %2").arg(path, db.lastError().text()));
            {
                KSafeSqlQuery pragma(db, true);
                pragma.QSqlQuery::exec(QStringLiteral("pragma synchronous = off"));
                pragma.QSqlQuery::exec(QStringLiteral("pragma temp_store = memory"));
            }
            QByteArray schema = readResource(QLatin1String(kind.schema));
            // The GUI's seeded web API key is made here, never shipped.
            if (schema.contains(WebApiKeyPlaceholder))
                schema.replace(WebApiKeyPlaceholder, freshWebApiKey());
            if (!schema.isEmpty())
                executeSqlScript(db, schema, log);
            // A seed that fails part-way is rolled back as the transaction ends.
            std::optional<KDbTransaction> transaction;
            // When the flag is false the optional stays empty, and the seed runs without a
            // transaction opened here.
            if (kind.seedInTransaction)
                transaction.emplace(db);
            const QByteArray seed = readResource(QLatin1String(kind.seed));
            if (!seed.isEmpty())
                executeSqlScript(db, seed, log);
            if (transaction)
                transaction->commit();
        }
    } catch (const KException& e) {
        KLOG(log, KDebug::KERROR) << QLatin1String(kind.logPrefix) + QString::fromUtf8(e.what());
    }
}

// Cuts the text at every semicolon without parsing SQL, so a script must not hold one inside a
// string, a comment or a trigger body. For example, "CREATE TABLE a(x); INSERT INTO a VALUES(1);"
// gives three pieces: two statements and an empty rest.
void StandaloneConfigMaker::executeSqlScript(QSqlDatabase& db, const QByteArray& script, KDebug::StreamId log)
{
    for (const QByteArray& piece : script.split(';')) {
        KSafeSqlQuery query(db, true);
        const QByteArray statement = piece.trimmed();
        // The text after the last semicolon is often just a line break, which trims to nothing and
        // is skipped.
        if (statement.isEmpty())
            continue;
        KLOG(log, KDebug::KDBG1) << statement;
        try {
            query.exec(QString::fromUtf8(statement));
        } catch (const KException&) {
            // A statement that fails (an index that exists) leaves the rest to run.
        }
    }
}
