#include "NCADirectives.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KMD5.h"
#include "KSafeSqlQuery.h"
#include "NCAConfig.h"
#include "NCAExtension.h"
#include "NCALog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlField>
#include <QtSql/QSqlRecord>

#include <mutex>

QSet<QString> NCADirectives::reloadableDirectivesSet;

namespace {

const int RETRIES = 10;

// Wherever several tables are read or cleared in turn, this is the order.
const int TABLE_ORDER[] = {NCADirectives::DIRECTIVE_PHP_EXTENSION, NCADirectives::DIRECTIVE_KOVO_EXTENSION,
                           NCADirectives::DIRECTIVE_DAEMON, NCADirectives::DIRECTIVE_COMMON};

bool isSqlite(const KDbConnectionPtr& conn)
{
    return conn->getDatabase().driverName() == QLatin1String("QSQLITE");
}

QString textOf(const QSqlRecord& row, const char* column)
{
    const int index = row.indexOf(QLatin1String(column));
    if (index < 0 || row.isNull(index))
        return QString();
    return row.value(index).toString();
}

int intOf(const QSqlRecord& row, const char* column)
{
    const int index = row.indexOf(QLatin1String(column));
    return index < 0 || row.isNull(index) ? 0 : row.value(index).toInt();
}

QVariant bound(const QString& text)
{
    return text.isNull() ? QVariant(QVariant::String) : QVariant(text);
}

void prepareOrThrow(KSafeSqlQuery& query, const QString& statement)
{
    if (!query.prepare(statement))
        throw KException(QStringLiteral("Prepared query failed: %1. %2").arg(statement, query.lastError().text()));
}

void execOrThrow(KSafeSqlQuery& query, const QString& statement)
{
    if (!query.execWithRetries(NCA_LOG, RETRIES))
        throw KException(QStringLiteral("Query execution failed: %1. %2").arg(statement, query.lastError().text()));
}

void appendRows(KSafeSqlQuery& query, QList<NCADirectives>& out)
{
    while (query.next())
        out << NCADirectives(query.record());
}

QString inList(const KDbConnectionPtr& conn, const QStringList& paths)
{
    QStringList literals;
    literals.reserve(paths.size());
    for (const QString& path : paths)
        literals << sqlSafeString(conn, path);
    return literals.join(QLatin1Char(','));
}

} // namespace

NCADirectives::NCADirectives() = default;

NCADirectives::NCADirectives(const QSqlRecord& row)
    : name(textOf(row, "NAME"))
    , diskValue(textOf(row, "DISK_VALUE"))
    , memoryValue(textOf(row, "MEMORY_VALUE"))
    , extension(textOf(row, "EXTENSION"))
    , daemon(textOf(row, "DAEMON"))
    , iniFile(textOf(row, "INI_FILE"))
    , memoryOnly(intOf(row, "MEMORY_ONLY"))
    , iniSection(textOf(row, "INI_SECTION"))
    , requiresRestart(intOf(row, "REQUIRES_RESTART"))
    , phpVersion(textOf(row, "PHP_VERSION"))
{
    // A NULL ini file is written back as an empty one.
    if (iniFile.isNull())
        iniFile = QStringLiteral("");
    const int hash = row.indexOf(QLatin1String("INI_FILE_HASH"));
    if (hash >= 0 && !row.isNull(hash)) {
        const QByteArray bytes = row.value(hash).toByteArray();
        const int zero = bytes.indexOf('\0');
        iniFileHash = QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
    }
}

NCADirectives::~NCADirectives() = default;

NCADirectives::DirectiveType NCADirectives::getType() const
{
    if (iniFile.contains(QLatin1String("KovoGlobalDirectives")) || iniFile.contains(QLatin1String("kovo_database.ini")))
        return DIRECTIVE_COMMON;
    if (extension.startsWith(QLatin1String("Kovo"), Qt::CaseInsensitive))
        return DIRECTIVE_KOVO_EXTENSION;
    // The component tables are filled first: a record must not change tables
    // with whether some other component question happened to run before.
    NCAExtension::doPopulateKovoExtensionsMap();
    if (!iniFile.isEmpty() && NCAExtension::getKovoExtensionsIniFiles().contains(QFileInfo(iniFile).fileName()))
        return DIRECTIVE_KOVO_EXTENSION;
    if (!daemon.isEmpty() || name.startsWith(QLatin1String("kovo_")))
        return DIRECTIVE_DAEMON;
    return DIRECTIVE_PHP_EXTENSION;
}

QString NCADirectives::getIniFileHash()
{
    if (iniFileHash.isEmpty())
        iniFileHash = QString::fromLatin1(KMD5::hash(iniFile.toUtf8()));
    return iniFileHash;
}

void NCADirectives::update(KDbConnectionPtr conn)
{
    update(conn, true);
}

void NCADirectives::update(KDbConnectionPtr conn, bool stampMetadata)
{
    const DirectiveType type = getType();
    const QString statement = getReplaceIntoQueryFortype(type);
    KSafeSqlQuery query(conn->getDatabase(), true);
    if (!query.prepare(statement))
        throw KException(QStringLiteral("Prepared query failed: %1: %2").arg(statement, query.lastError().text()));
    try {
        query.bindValue(QStringLiteral(":NAME"), bound(name));
        query.bindValue(QStringLiteral(":MEMORY_VALUE"), bound(memoryValue));
        query.bindValue(QStringLiteral(":DISK_VALUE"), bound(diskValue));
        query.bindValue(QStringLiteral(":INI_FILE"), bound(iniFile));
        query.bindValue(QStringLiteral(":INI_SECTION"), bound(iniSection));
        query.bindValue(QStringLiteral(":INI_FILE_HASH"), getIniFileHash());
        query.bindValue(QStringLiteral(":MEMORY_ONLY"), memoryOnly != 0 ? 1 : 0);
        query.bindValue(QStringLiteral(":REQUIRES_RESTART"), requiresRestart);
        switch (type) {
        case DIRECTIVE_PHP_EXTENSION:
            query.bindValue(QStringLiteral(":PHP_VERSION"), bound(phpVersion));
            query.bindValue(QStringLiteral(":EXTENSION"), bound(extension));
            break;
        case DIRECTIVE_KOVO_EXTENSION:
            query.bindValue(QStringLiteral(":EXTENSION"), bound(extension));
            break;
        case DIRECTIVE_DAEMON:
            query.bindValue(QStringLiteral(":DAEMON"), bound(daemon));
            break;
        default:
            break;
        }
        if (!query.execWithRetries(NCA_LOG, RETRIES))
            throw KException(QStringLiteral("Query execution failed: %1. %2").arg(statement, query.lastError().text()));
        if (stampMetadata)
            updateMetadata(conn);
    } catch (const KException& e) {
        // Logged here for the node's record, and passed on: a caller that
        // believed the blueprint written would spread a value nobody stored.
        KLOG(NCA_LOG, KDebug::KWARNING) << QStringLiteral("Failed to write directive into the database: %1 from file: %2. %3")
                                               .arg(name, iniFile, QString::fromLatin1(e.what()));
        throw;
    }
}

const char* const NCADirectives::SECRET_MASK = NCAConfig::SECRET_MASK;

bool NCADirectives::isSecret(const QString& name)
{
    return name == QLatin1String("kovo.database.password") || name.endsWith(QLatin1String(".password"));
}

QString NCADirectives::shownValue(const QString& name, const QString& value)
{
    return isSecret(name) && !value.isEmpty() ? QString::fromLatin1(SECRET_MASK) : value;
}

QString NCADirectives::toString() const
{
    return QStringLiteral("Name=%1, DiskValue=%2, MemoryValue=%3, Extension=%4, Type=%5, RequiresRestart=%6, file=%7")
        .arg(name, shownValue(name, diskValue), shownValue(name, memoryValue), extension,
             QString::number(int(getType())), QString::number(requiresRestart), iniFile);
}

QString NCADirectives::tableName(int type)
{
    switch (type) {
    case DIRECTIVE_DAEMON:
        return QStringLiteral("NCA_KOVO_DAEMONS_DIRECTIVES");
    case DIRECTIVE_KOVO_EXTENSION:
        return QStringLiteral("NCA_KOVO_EXTENSIONS_DIRECTIVES");
    case DIRECTIVE_PHP_EXTENSION:
        return QStringLiteral("NCA_PHP_EXTENSIONS_DIRECTIVES");
    case DIRECTIVE_COMMON:
        return QStringLiteral("NCA_KOVO_COMMON_DIRECTIVES");
    default:
        return QString();
    }
}

QString NCADirectives::getReplaceIntoQueryFortype(int type)
{
    const QString table = tableName(type);
    if (table.isEmpty())
        return QString();
    QStringList columns{QStringLiteral("NAME"), QStringLiteral("MEMORY_VALUE"), QStringLiteral("DISK_VALUE")};
    if (type == DIRECTIVE_PHP_EXTENSION || type == DIRECTIVE_KOVO_EXTENSION)
        columns << QStringLiteral("EXTENSION");
    else if (type == DIRECTIVE_DAEMON)
        columns << QStringLiteral("DAEMON");
    columns << QStringLiteral("INI_FILE") << QStringLiteral("INI_FILE_HASH") << QStringLiteral("MEMORY_ONLY")
            << QStringLiteral("INI_SECTION") << QStringLiteral("REQUIRES_RESTART");
    if (type == DIRECTIVE_PHP_EXTENSION)
        columns << QStringLiteral("PHP_VERSION");
    QStringList placeholders;
    for (const QString& column : columns)
        placeholders << QLatin1Char(':') + column;
    return QStringLiteral("replace into %1 (%2) VALUES (%3)")
        .arg(table, columns.join(QStringLiteral(", ")), placeholders.join(QStringLiteral(", ")));
}

bool NCADirectives::isDbHasDirectives(KDbConnectionPtr conn)
{
    const QString statement = QStringLiteral("select count(*) from NCA_PHP_EXTENSIONS_DIRECTIVES");
    KSafeSqlQuery query(conn->getDatabase(), true);
    if (!query.exec(statement))
        throw KException(QStringLiteral("Unable to execute query: '%1'. %2").arg(statement, query.lastError().text()));
    return query.next() && query.value(0).toLongLong() > 50;
}

void NCADirectives::lastModified(KDbConnectionPtr conn, bool& known, qint64& time)
{
    time = QDateTime::currentSecsSinceEpoch();
    if (isSqlite(conn)) {
        known = false;
        return;
    }
    known = true;
    try {
        const QString statement = QStringLiteral("select * from NCA_METADATA_TABLE where TABLE_NAME='NCA_DIRECTIVES'");
        KSafeSqlQuery query(conn->getDatabase(), true);
        prepareOrThrow(query, statement);
        execOrThrow(query, statement);
        if (query.next()) {
            time = query.record().value(QStringLiteral("LAST_UPDATED")).toLongLong();
            KLOG(NCA_LOG, KDebug::KDBG2) << QStringLiteral("NCADirectives::lastModified() is %1").arg(time);
        } else {
            known = false;
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << QStringLiteral("NCADirectives::lastModified error: %1").arg(QString::fromLatin1(e.what()));
        known = false;
    }
}

void NCADirectives::updateMetadata(KDbConnectionPtr conn)
{
    if (isSqlite(conn))
        return;
    try {
        KLOG(NCA_LOG, KDebug::KDBG3) << "Updating NCA_METADATA_TABLE...";
        const QString statement = QStringLiteral(
            "REPLACE INTO NCA_METADATA_TABLE (TABLE_NAME, LAST_UPDATED) VALUES ('NCA_DIRECTIVES', UNIX_TIMESTAMP())");
        KSafeSqlQuery query(conn->getDatabase(), true);
        prepareOrThrow(query, statement);
        execOrThrow(query, statement);
        KLOG(NCA_LOG, KDebug::KDBG3) << "Updating NCA_METADATA_TABLE...is done";
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << QStringLiteral("NCADirectives::updateMetadata error: %1").arg(QString::fromLatin1(e.what()));
    }
}

void NCADirectives::deleteAll(KDbConnectionPtr conn, const QString& phpVersion)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting all directives info from the database...";
    for (int type : TABLE_ORDER) {
        QString statement = QStringLiteral("delete from %1").arg(tableName(type));
        const bool byVersion = type == DIRECTIVE_PHP_EXTENSION && !phpVersion.isEmpty();
        if (byVersion)
            statement += QStringLiteral(" WHERE PHP_VERSION=:PHP_VERSION");
        KSafeSqlQuery query(conn->getDatabase(), true);
        prepareOrThrow(query, statement);
        if (byVersion)
            query.bindValue(QStringLiteral(":PHP_VERSION"), phpVersion);
        execOrThrow(query, statement);
    }
    updateMetadata(conn);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting all directives info from the database...done";
}

void NCADirectives::deleteByName(KDbConnectionPtr conn, const QString& name)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting directive" << name << "from the database...";
    for (int type : TABLE_ORDER) {
        const QString statement = QStringLiteral("delete from %1 where NAME=:NAME").arg(tableName(type));
        KSafeSqlQuery query(conn->getDatabase(), true);
        prepareOrThrow(query, statement);
        query.bindValue(QStringLiteral(":NAME"), name);
        execOrThrow(query, statement);
    }
    updateMetadata(conn);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting directive" << name << "from the database...done";
}

NCADirectives NCADirectives::loadDirective(KDbConnectionPtr conn, const QString& name, DirectiveType type,
                                           const QString& iniSection, const QString& phpVersion)
{
    QList<int> types;
    if (type == DIRECTIVE_ANY)
        types = {DIRECTIVE_PHP_EXTENSION, DIRECTIVE_KOVO_EXTENSION, DIRECTIVE_DAEMON, DIRECTIVE_COMMON};
    else
        types = {int(type)};
    for (int t : types) {
        QString statement = QStringLiteral("select * from %1 where NAME=:NAME").arg(tableName(t));
        if (!iniSection.isEmpty())
            statement += QStringLiteral(" AND INI_SECTION=:INI_SECTION");
        const bool byVersion = t == DIRECTIVE_PHP_EXTENSION && !phpVersion.isEmpty();
        if (byVersion)
            statement += QStringLiteral(" AND PHP_VERSION=:PHP_VERSION");
        KSafeSqlQuery query(conn->getDatabase(), true);
        prepareOrThrow(query, statement);
        query.bindValue(QStringLiteral(":NAME"), name);
        if (!iniSection.isEmpty())
            query.bindValue(QStringLiteral(":INI_SECTION"), iniSection);
        if (byVersion)
            query.bindValue(QStringLiteral(":PHP_VERSION"), phpVersion);
        execOrThrow(query, statement);
        if (query.next())
            return NCADirectives(query.record());
    }
    return NCADirectives();
}

NCADirectiveLoader::Directive NCADirectives::loadDirective(KDbConnectionPtr conn, const QString& name,
                                                          NCADirectiveLoader::DirectiveType type,
                                                          const QString& iniSection, const QString& phpVersion) const
{
    const NCADirectives row = loadDirective(conn, name, DirectiveType(int(type)), iniSection, phpVersion);
    return Directive{row.name, row.diskValue, row.memoryValue};
}

QList<NCADirectives> NCADirectives::loadAll(KDbConnectionPtr conn)
{
    QList<NCADirectives> result;
    for (int type : TABLE_ORDER) {
        const QString statement = QStringLiteral("select * from %1").arg(tableName(type));
        KSafeSqlQuery query(conn->getDatabase(), true);
        if (!query.prepare(statement))
            throw KException(QStringLiteral("Prepared query failed: '%1': %2").arg(statement, query.lastError().text()));
        if (!query.execWithRetries(NCA_LOG, RETRIES))
            throw KException(QStringLiteral("Query execution failed: '%1': %2").arg(statement, query.lastError().text()));
        appendRows(query, result);
    }
    return result;
}

QList<NCADirectives> NCADirectives::loadDirectivesOfFiles(KDbConnectionPtr conn, const QStringList& iniFiles)
{
    QList<NCADirectives> result;
    if (iniFiles.isEmpty())
        return result;
    const QString in = inList(conn, iniFiles);
    for (int type : TABLE_ORDER) {
        const QString statement =
            QStringLiteral("select * from %1 where INI_FILE IN (%2) ORDER BY INI_SECTION").arg(tableName(type), in);
        KSafeSqlQuery query(conn->getDatabase(), true);
        prepareOrThrow(query, statement);
        execOrThrow(query, statement);
        appendRows(query, result);
    }
    return result;
}

QList<NCADirectives> NCADirectives::loadModifiedMemoryDirectives(KDbConnectionPtr conn, const QStringList* iniFiles)
{
    QList<NCADirectives> result;
    QString condition = QStringLiteral(
        "(MEMORY_VALUE IS NULL OR MEMORY_VALUE != DISK_VALUE) AND DISK_VALUE != '' AND MEMORY_ONLY = 1");
    if (iniFiles && !iniFiles->isEmpty())
        condition += QStringLiteral(" AND INI_FILE IN (%1)").arg(inList(conn, *iniFiles));
    for (int type : TABLE_ORDER) {
        const QString statement =
            QStringLiteral("select * from %1 where %2 ORDER BY INI_SECTION").arg(tableName(type), condition);
        KSafeSqlQuery query(conn->getDatabase(), true);
        if (!query.prepare(statement))
            throw KException(QStringLiteral("Prepared query failed: %1: %2").arg(statement, query.lastError().text()));
        if (!query.execWithRetries(NCA_LOG, RETRIES))
            throw KException(QStringLiteral("Query execution failed: '%1': %2").arg(statement, query.lastError().text()));
        appendRows(query, result);
    }
    return result;
}

QList<NCADirectives> NCADirectives::loadDirectivesOfExtension(KDbConnectionPtr conn, const QString& extension)
{
    QList<NCADirectives> result;
    if (extension.isEmpty())
        return result;
    for (int type : {int(DIRECTIVE_PHP_EXTENSION), int(DIRECTIVE_KOVO_EXTENSION)}) {
        const QString statement = QStringLiteral("select * from %1 where EXTENSION=:EXTENSION").arg(tableName(type));
        KSafeSqlQuery query(conn->getDatabase(), true);
        prepareOrThrow(query, statement);
        query.bindValue(QStringLiteral(":EXTENSION"), extension);
        execOrThrow(query, statement);
        appendRows(query, result);
    }
    return result;
}

QList<NCADirectives> NCADirectives::loadDirectivesOfDaemon(KDbConnectionPtr conn, const QString& daemon)
{
    QList<NCADirectives> result;
    if (daemon.isEmpty())
        return result;
    const QString statement = QStringLiteral("select * from NCA_KOVO_DAEMONS_DIRECTIVES where DAEMON=:DAEMON");
    KSafeSqlQuery query(conn->getDatabase(), true);
    prepareOrThrow(query, statement);
    query.bindValue(QStringLiteral(":DAEMON"), daemon);
    execOrThrow(query, statement);
    appendRows(query, result);
    return result;
}

QMap<QString, NCADirectives> NCADirectives::loadDirectivesOfExtensionAsMap(KDbConnectionPtr conn,
                                                                          const QString& extension,
                                                                          const QString& phpVersion)
{
    QMap<QString, NCADirectives> result;
    if (extension.isEmpty())
        return result;
    const QString statements[] = {
        QStringLiteral("select * from NCA_PHP_EXTENSIONS_DIRECTIVES where EXTENSION=:EXTENSION AND PHP_VERSION=:PHP_VERSION"),
        QStringLiteral("select * from NCA_KOVO_EXTENSIONS_DIRECTIVES where EXTENSION=:EXTENSION"),
    };
    for (const QString& statement : statements) {
        KSafeSqlQuery query(conn->getDatabase(), true);
        prepareOrThrow(query, statement);
        query.bindValue(QStringLiteral(":EXTENSION"), extension);
        if (statement.contains(QLatin1String(":PHP_VERSION")))
            query.bindValue(QStringLiteral(":PHP_VERSION"), phpVersion);
        execOrThrow(query, statement);
        while (query.next()) {
            NCADirectives row(query.record());
            if (!result.contains(row.name))
                result.insert(row.name, row);
        }
    }
    return result;
}

void NCADirectives::getIniFilesFromDB(KDbConnectionPtr conn, QStringList& phpIniFiles, QStringList& otherIniFiles)
{
    const QString statements[] = {
        QStringLiteral("select distinct (INI_FILE) from NCA_PHP_EXTENSIONS_DIRECTIVES"),
        QStringLiteral("select distinct (INI_FILE) from NCA_KOVO_EXTENSIONS_DIRECTIVES UNION "
                       "select distinct (INI_FILE) from NCA_KOVO_DAEMONS_DIRECTIVES UNION "
                       "select distinct (INI_FILE) from NCA_KOVO_COMMON_DIRECTIVES"),
    };
    QStringList* lists[] = {&phpIniFiles, &otherIniFiles};
    for (int i = 0; i < 2; ++i) {
        KSafeSqlQuery query(conn->getDatabase(), true);
        prepareOrThrow(query, statements[i]);
        execOrThrow(query, statements[i]);
        while (query.next())
            *lists[i] << (query.isNull(0) ? QStringLiteral("") : query.value(0).toString());
        lists[i]->removeDuplicates();
        lists[i]->sort(Qt::CaseSensitive);
    }
}

QStringList NCADirectives::getDaemonIniFiles(const QString& installDir)
{
    QStringList files;
    const QString sep = QDir::separator();
    for (const char* file : {"eventd.ini", "taskd.ini", "apd.ini", "sessd.ini", "nca.ini", "statsd.ini"})
        files << installDir + sep + QStringLiteral("etc") + sep + QLatin1String(file);
    return files;
}

QString NCADirectives::getPHPVersionByIni(const QString& iniPath)
{
    // A compiled pattern is safe to match from several threads at once.
    static const QRegularExpression pattern(QStringLiteral("/php/(.*?)/etc"));
    const QRegularExpressionMatch match = pattern.match(QDir::toNativeSeparators(iniPath));
    if (match.hasMatch() && match.capturedStart() > 0)
        return match.captured(1);
    return QString();
}

bool NCADirectives::isFileSupportsSections(const QString& path)
{
    return QFileInfo(path).fileName() == QLatin1String("ks_ui.ini");
}

QString NCADirectives::getIniFileForMemoryDirective(const NCAConfig& config, const QMap<QString, QString>& iniFiles,
                                                    const QMap<QString, QString>& directiveToIniFile,
                                                    const QString& name, const QString& phpVersion)
{
    const auto found = directiveToIniFile.constFind(name);
    if (found == directiveToIniFile.constEnd()) {
        KLOG(NCA_LOG, KDebug::KDBG2) << "Could not find directive" << name << "in extensions static info";
        return config.getPhpIni(phpVersion);
    }
    const QString path = iniFiles.value(found.value());
    if (!found.value().isEmpty() && !path.isEmpty() && QFileInfo::exists(path))
        return path;
    return config.getPhpIni(phpVersion);
}

bool NCADirectives::isDirectiveReloadable(const QString& name)
{
    return reloadableDirectivesSet.contains(name);
}

bool NCADirectives::isDirectiveReloadable(const QStringList& names)
{
    if (names.isEmpty())
        return false;
    for (const QString& name : names) {
        if (!reloadableDirectivesSet.contains(name))
            return false;
    }
    return true;
}

QString sqlSafeString(KDbConnectionPtr conn, const QString& text)
{
    QSqlField field(QStringLiteral("dummyField"), QVariant::String);
    field.setValue(text);
    return conn->getDatabase().driver()->formatValue(field, false);
}
