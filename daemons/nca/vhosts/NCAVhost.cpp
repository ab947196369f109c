/*
 * Keeps one virtual host with its bindings and moves it between the database, the web server's
 * configuration files and the site's folders. A record comes from a parser, from createFiles or
 * from a loader. An insert method stores it and gives it an ID, which the update methods need:
 * they refuse a record whose ID is still -1. Loaders build records from rows first and read the
 * bindings afterwards. The first binding stands for the host wherever a single port or address is
 * wanted, so the order of the bindings matters. Failures are mostly reported as KException.
 */
#include "NCAVhost.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KGlobals.h"
#include "KSafeSqlQuery.h"
#include "KovoServerInfo.h"
#include "KJSONElement.h"
#include "NCAFileDeleter.h"
#include "NCAIISHandler.h"
#include "NCAVhostsNode.h"
#include "NCAWebServerParser.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryFile>
#include <QtSql/QSqlRecord>

#include <dtl/dtl.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

// One set shared by all records of the process. It stays empty until setKovoServerPorts fills it
// or isKovoInternalVhost puts in the defaults.
std::set<int> NCAVhost::kovoPorts;

namespace
{
const int kRetries = 10;

// Links are followed at most this many steps, so a cycle of links ends.
const int kMaxSymlinkSteps = 40;

// Shared by the whole process. setNginxProgram changes it for later configuration tests.
QString nginxProgramPath = QStringLiteral("/usr/sbin/nginx");

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Texts are written as empty strings, never NULL, so lookups by an empty
// address or host name find the rows they wrote.
QString text(const QString& value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

QString dropTrailingSeparator(const QString& path)
{
    // A lone separator is the root folder and must stay.
    if (path.size() > 1 && path.endsWith(QDir::separator()))
        return path.left(path.size() - 1);
    return path;
}
} // namespace

// Follows links at the last part of the path only, so a link among the parent folders stays in the
// result. With "a" linking to "b" and "b" to "c", the result is the path of "c". A path that does
// not exist comes back unchanged apart from a trailing separator.
QString expandSymlink(const QString& path)
{
    QString result = path;
    for (int step = 0; step < kMaxSymlinkSteps; ++step) {
        result = dropTrailingSeparator(result);
        const QFileInfo info(result);
        if (!info.isSymLink())
            break;
        result = info.symLinkTarget();
    }
    return dropTrailingSeparator(result);
}

// --- Binding -------------------------------------------------------------------------

QString NCAVhost::Binding::key() const
{
    // An example is "*:shop.example:443". The SSL flag is not part of the key, so two bindings
    // that differ only in that flag count as equal.
    return QStringLiteral("%1:%2:%3").arg(ADDRESS, HOSTNAME, QString::number(PORT));
}

bool NCAVhost::Binding::operator==(const Binding& other) const
{
    return key() == other.key();
}

// --- Construction ----------------------------------------------------------------------

NCAVhost::NCAVhost(KDebug::StreamId logStream, eType type)
    : log(logStream), ID(-1), CREATED_AT(now()), LAST_UPDATED(CREATED_AT), OWNER(OWNER_USER), IS_SSL(0),
      IS_DEFAULT(false), local_id(0), VHOST_TYPE(type)
{
}

// Reads the columns by name and leaves the bindings empty, because they are rows of another table;
// readRows loads them afterwards. The log is standard error until readRows sets the caller's
// stream. Any VHOST_TYPE other than 0 is taken as IIS.
NCAVhost::NCAVhost(const QSqlRecord& row)
    : log(KDebug::STDERR), ID(row.value(QStringLiteral("ID")).toInt()),
      NAME(row.value(QStringLiteral("NAME")).toString()), TEXT(row.value(QStringLiteral("TEXT")).toString()),
      DOCUMENT_ROOT(row.value(QStringLiteral("DOCUMENT_ROOT")).toString()),
      CREATED_AT(row.value(QStringLiteral("CREATED_AT")).toLongLong()),
      LAST_UPDATED(row.value(QStringLiteral("LAST_UPDATED")).toLongLong()),
      OWNER(row.value(QStringLiteral("OWNER")).toInt()),
      CONFIG_FILE(row.value(QStringLiteral("CONFIG_FILE")).toString()),
      IS_SSL(row.value(QStringLiteral("IS_SSL")).toInt()),
      IS_DEFAULT(row.value(QStringLiteral("IS_DEFAULT")).toInt() == 1), local_id(0),
      TEMPLATE(row.value(QStringLiteral("TEMPLATE")).toString()),
      CRT_FILE(row.value(QStringLiteral("CRT_FILE")).toString()),
      CRT_KEY_FILE(row.value(QStringLiteral("CRT_KEY_FILE")).toString()),
      CRT_CHAIN_FILE(row.value(QStringLiteral("CRT_CHAIN_FILE")).toString()),
      SSL_APP_NAME(row.value(QStringLiteral("SSL_APP_NAME")).toString()),
      APPLICATION_POOL(row.value(QStringLiteral("APPLICATION_POOL")).toString()),
      VHOST_TYPE(row.value(QStringLiteral("VHOST_TYPE")).toInt() != 0 ? VHOST_TYPE_IIS : VHOST_TYPE_CONFIG_FILE),
      REAL_DOCUMENT_ROOT(row.value(QStringLiteral("REAL_DOCUMENT_ROOT")).toString()),
      ORIG_DOCUMENT_ROOT(row.value(QStringLiteral("ORIG_DOCUMENT_ROOT")).toString())
{
}

NCAVhost::~NCAVhost()
{
    // The deleter goes first: a temporary configuration file is removed with its record.
    fileDeleter.reset();
}

// --- Identity and order ----------------------------------------------------------------

QString NCAVhost::getUniqueName() const
{
    // An IIS site is identified by its name alone. For other hosts the port belongs to the
    // identity, so "shop:80" and "shop:443" are two hosts. A host without bindings gives
    // "shop:-1".
    if (VHOST_TYPE == VHOST_TYPE_IIS)
        return NAME;
    return QStringLiteral("%1:%2").arg(NAME, QString::number(getDefaultPort()));
}

int NCAVhost::getDefaultPort() const
{
    // -1 stands for "no port" throughout this class. Otherwise the answer is the port of the first
    // binding, which depends on how the bindings are sorted.
    return bindings.isEmpty() ? -1 : bindings.first().PORT;
}

QString NCAVhost::getDefaultAddress() const
{
    return bindings.isEmpty() ? QString() : bindings.first().ADDRESS;
}

bool NCAVhost::sameAs(QSharedPointer<NCAVhost> other) const
{
    if (getUniqueName() != other->getUniqueName())
        return false;
    if (bindings.size() != other->bindings.size())
        return false;
    // Bindings are compared position by position, so two hosts with equal bindings in a different
    // order count as different. Sort both lists before comparing.
    for (int i = 0; i < bindings.size(); ++i)
        if (!(bindings.at(i) == other->bindings.at(i)))
            return false;
    return true;
}

bool NCAVhost::sameNameAs(QSharedPointer<NCAVhost> other) const
{
    return NAME == other->NAME;
}

bool NCAVhost::CompareBindingsFunc(const Binding& a, const Binding& b)
{
    // The keys are compared as text and not as numbers. "*:shop:443" sorts before "*:shop:80"
    // because "4" comes before "8", so after sorting such a host has 443 as its default port.
    return a.key() < b.key();
}

void NCAVhost::sortBindings()
{
    std::sort(bindings.begin(), bindings.end(), CompareBindingsFunc);
}

bool NCAVhost::SortFunctor(QSharedPointer<NCAVhost> a, QSharedPointer<NCAVhost> b)
{
    return a->getUniqueName() < b->getUniqueName();
}

bool NCAVhost::SortFunctorByName(QSharedPointer<NCAVhost> a, QSharedPointer<NCAVhost> b)
{
    return a->NAME < b->NAME;
}

// --- The product's own hosts -------------------------------------------------------------

bool NCAVhost::isKovoInternalVhost() const
{
    // An empty set means "not configured", so the defaults also return when setKovoServerPorts was
    // given an empty set.
    if (kovoPorts.empty())
        kovoPorts = {10081, 10082, 10083, 10091, 10092, 10093};
    // Only the first binding's port is looked at.
    return kovoPorts.count(getDefaultPort()) > 0;
}

void NCAVhost::setKovoServerPorts(const std::set<int>& ports)
{
    kovoPorts = ports;
}

// --- Changing the record -------------------------------------------------------------------

void NCAVhost::setDocumentRoot(const QString& path)
{
    // Links are not followed here. The path stays as configured, while the real and the original
    // document root are stored with their last links resolved.
    DOCUMENT_ROOT = KGlobals::toNativePath(path);
}

void NCAVhost::setRealDocumentRoot(const QString& path)
{
    REAL_DOCUMENT_ROOT = expandSymlink(path);
}

void NCAVhost::setOrigDocumentRoot(const QString& path)
{
    ORIG_DOCUMENT_ROOT = expandSymlink(path);
}

void NCAVhost::setTextFromFile(const QString& path)
{
    QFile file(path);
    // When the file cannot be opened, the old TEXT stays and the caller gets no sign of it apart
    // from the log line.
    if (!file.open(QIODevice::ReadOnly)) {
        KDebug::create(log, KDebug::KWARNING)
            << "setTemplateFromFile: error occured while opening file for read:" << file.errorString();
        return;
    }
    // Decoded up to the first NUL byte, as the text column holds it.
    TEXT = QString::fromUtf8(file.readAll().constData());
}

// Takes over the content of another record but keeps this one's identity: ID, NAME, CONFIG_FILE,
// VHOST_TYPE and the real and original document roots are not copied. That lets a stored record be
// refreshed from a newly parsed one and then written with update.
void NCAVhost::copy(QSharedPointer<NCAVhost> other)
{
    TEXT = other->TEXT;
    LAST_UPDATED = now();
    setDocumentRoot(other->DOCUMENT_ROOT);
    OWNER = other->OWNER;
    TEMPLATE = other->TEMPLATE;
    CREATED_AT = other->CREATED_AT;
    IS_SSL = other->IS_SSL;
    bindings = other->bindings;
    // Sorted again because the other record's list may come straight from a parser, and sameAs
    // compares by position.
    sortBindings();
    IS_DEFAULT = other->IS_DEFAULT;
    CRT_FILE = other->CRT_FILE;
    CRT_KEY_FILE = other->CRT_KEY_FILE;
    CRT_CHAIN_FILE = other->CRT_CHAIN_FILE;
    SSL_APP_NAME = other->SSL_APP_NAME;
    APPLICATION_POOL = other->APPLICATION_POOL;
}

QSharedPointer<NCAVhost> NCAVhost::freshCopy() const
{
    // The constructor sets both timestamps to the current time, and they are not copied. The file
    // deleter is left out as well, so the end of the copy does not remove a temporary
    // configuration file that the original still uses.
    QSharedPointer<NCAVhost> copy(new NCAVhost(log, VHOST_TYPE));
    copy->ID = ID;
    copy->NAME = NAME;
    copy->TEXT = TEXT;
    copy->DOCUMENT_ROOT = DOCUMENT_ROOT;
    copy->OWNER = OWNER;
    copy->CONFIG_FILE = CONFIG_FILE;
    copy->IS_SSL = IS_SSL;
    copy->IS_DEFAULT = IS_DEFAULT;
    copy->local_id = local_id;
    copy->TEMPLATE = TEMPLATE;
    copy->differenceText = differenceText;
    copy->CRT_FILE = CRT_FILE;
    copy->CRT_KEY_FILE = CRT_KEY_FILE;
    copy->CRT_CHAIN_FILE = CRT_CHAIN_FILE;
    copy->SSL_APP_NAME = SSL_APP_NAME;
    copy->APPLICATION_POOL = APPLICATION_POOL;
    copy->bindings = bindings;
    copy->REAL_DOCUMENT_ROOT = REAL_DOCUMENT_ROOT;
    copy->ORIG_DOCUMENT_ROOT = ORIG_DOCUMENT_ROOT;
    return copy;
}

// --- Text forms ------------------------------------------------------------------------------

void NCAVhost::print(KDebug::debug_level_t level) const
{
    KDebug::create(log, level) << "VirtualHost                :";
    KDebug::create(log, level) << "    ID                     :" << ID;
    KDebug::create(log, level) << "    Name                   :" << NAME;
    KDebug::create(log, level) << "    Address                :" << getDefaultAddress();
    KDebug::create(log, level) << "    Port                   :" << getDefaultPort();
    KDebug::create(log, level) << "    DocumentRoot           :" << DOCUMENT_ROOT;
    KDebug::create(log, level) << "    RealDocumentRoot       :" << REAL_DOCUMENT_ROOT;
    KDebug::create(log, level) << "    Owner                  :" << OWNER;
    KDebug::create(log, level) << "    Config File            :" << CONFIG_FILE;
    KDebug::create(log, level) << "    Is SSL                 :" << IS_SSL;
    KDebug::create(log, level) << "    Certificate File       :" << CRT_FILE;
    KDebug::create(log, level) << "    Certificate Key File   :" << CRT_KEY_FILE;
    KDebug::create(log, level) << "    Certificate Chain File :" << CRT_CHAIN_FILE;
    KDebug::create(log, level) << "    SSL App Name           :" << SSL_APP_NAME;
}

QString NCAVhost::toString(bool shortForm) const
{
    // The short form includes the port for IIS sites too, where getUniqueName gives the bare name.
    if (shortForm)
        return QStringLiteral("%1:%2").arg(NAME, QString::number(getDefaultPort()));

    QString text = QStringLiteral("VirtualHost     :\n");
    const auto line = [&text](const char* label, const QString& value) {
        text += QLatin1String(label) + value + QLatin1Char('\n');
    };
    line("    ID                     : ", QString::number(ID));
    line("    Name                   : ", NAME);
    line("    Address                : ", getDefaultAddress());
    line("    Port                   : ", QString::number(getDefaultPort()));
    line("    DocumentRoot           : ", DOCUMENT_ROOT);
    line("    RealDocumentRoot       : ", REAL_DOCUMENT_ROOT);
    line("    Owner                  : ", QString::number(OWNER));
    line("    Config File            : ", CONFIG_FILE);
    line("    Is SSL                 : ", QString::number(IS_SSL));
    line("    Certificate File       : ", CRT_FILE);
    line("    Certificate Key File   : ", CRT_KEY_FILE);
    line("    Certificate Chain File : ", CRT_CHAIN_FILE);
    line("    SSL App Name           : ", SSL_APP_NAME);
    for (int i = 0; i < bindings.size(); ++i) {
        const Binding& b = bindings.at(i);
        // The order here is host name, address, port. It differs from Binding::key, which starts
        // with the address.
        text += QStringLiteral("    Binding %1              : %2:%3:%4\n")
                    .arg(QString::number(i), b.HOSTNAME, b.ADDRESS, QString::number(b.PORT));
    }
    return text;
}

// --- Writers -----------------------------------------------------------------------------------

void NCAVhost::bindRowValues(KSafeSqlQuery& query, const QString& uniqueName) const
{
    // Binds the values that insertRow and update have in common. ORIG_DOCUMENT_ROOT is not among
    // them, so an update leaves that column as it is; insertNew and updateOrigDocRoot write it.
    query.bindValue(QStringLiteral(":NAME"), text(NAME));
    query.bindValue(QStringLiteral(":TEXT"), text(TEXT));
    query.bindValue(QStringLiteral(":CREATED_AT"), qint32(CREATED_AT));
    // The row gets the time of this write. The LAST_UPDATED field of the record in memory does not
    // change.
    query.bindValue(QStringLiteral(":LAST_UPDATED"), qint32(now()));
    query.bindValue(QStringLiteral(":DOCUMENT_ROOT"), text(DOCUMENT_ROOT));
    query.bindValue(QStringLiteral(":OWNER"), OWNER);
    query.bindValue(QStringLiteral(":CONFIG_FILE"), text(CONFIG_FILE));
    query.bindValue(QStringLiteral(":IS_SSL"), IS_SSL);
    query.bindValue(QStringLiteral(":TEMPLATE"), text(TEMPLATE));
    query.bindValue(QStringLiteral(":IS_DEFAULT"), IS_DEFAULT ? 1 : 0);
    query.bindValue(QStringLiteral(":CRT_FILE"), text(CRT_FILE));
    query.bindValue(QStringLiteral(":CRT_KEY_FILE"), text(CRT_KEY_FILE));
    query.bindValue(QStringLiteral(":CRT_CHAIN_FILE"), text(CRT_CHAIN_FILE));
    query.bindValue(QStringLiteral(":SSL_APP_NAME"), text(SSL_APP_NAME));
    query.bindValue(QStringLiteral(":APPLICATION_POOL"), text(APPLICATION_POOL));
    query.bindValue(QStringLiteral(":UNIQUE_NAME"), text(uniqueName));
    query.bindValue(QStringLiteral(":VHOST_TYPE"), int(VHOST_TYPE));
    query.bindValue(QStringLiteral(":REAL_DOCUMENT_ROOT"), text(REAL_DOCUMENT_ROOT));
}

void NCAVhost::afterInsert(KDbConnectionPtr conn, const QVariant& lastInsertId)
{
    // The ID must be set before the bindings are written, since they refer to it.
    ID = lastInsertId.toInt();
    if (bindings.isEmpty()) {
        // The default binding of a host without one: port -1, no address.
        Binding b;
        b.IS_SSL = IS_SSL != 0;
        b.PORT = getDefaultPort();
        b.ADDRESS = getDefaultAddress();
        bindings.append(b);
    }
    sortBindings();
    // Also runs for the made-up binding above, so a host stored by insertRow has at least one
    // binding row. The lookups that join the bindings table depend on that.
    insertOrReplaceBindings(conn);
}

void NCAVhost::insertRow(KDbConnectionPtr conn, const QString& verb, const ExtraValues& extra)
{
    // The columns every write of a row sets; the callers add their own.
    static const QStringList columns{
        QStringLiteral("NAME"),           QStringLiteral("TEXT"),          QStringLiteral("CREATED_AT"),
        QStringLiteral("LAST_UPDATED"),   QStringLiteral("DOCUMENT_ROOT"), QStringLiteral("OWNER"),
        QStringLiteral("CONFIG_FILE"),    QStringLiteral("IS_SSL"),        QStringLiteral("TEMPLATE"),
        QStringLiteral("IS_DEFAULT"),     QStringLiteral("CRT_FILE"),      QStringLiteral("CRT_KEY_FILE"),
        QStringLiteral("CRT_CHAIN_FILE"), QStringLiteral("SSL_APP_NAME"),  QStringLiteral("APPLICATION_POOL"),
        QStringLiteral("UNIQUE_NAME"),    QStringLiteral("VHOST_TYPE"),    QStringLiteral("REAL_DOCUMENT_ROOT")};
    // The statement is built from these names. For NAME and TEXT it would read "insert into
    // NCA_VHOSTS (ID, NAME, TEXT) VALUES (NULL, :NAME, :TEXT)". The first colon comes from the
    // pattern and the others from the separator. The NULL lets the database assign the ID.
    QStringList names = columns;
    for (const auto& value : extra)
        names << value.first;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("%1 into NCA_VHOSTS (ID, %2) VALUES (NULL, :%3)")
                      .arg(verb, names.join(QStringLiteral(", ")), names.join(QStringLiteral(", :"))));
    bindRowValues(query, getUniqueName());
    // Each extra column is bound under its own name, so a name must not repeat one of the common
    // columns.
    for (const auto& value : extra)
        query.bindValue(QLatin1Char(':') + value.first, value.second);
    query.execWithRetries(log, kRetries);
    afterInsert(conn, query.lastInsertId());
}

void NCAVhost::insertNew(KDbConnectionPtr conn)
{
    // A new row remembers where its document root pointed when it was stored.
    insertRow(conn, QStringLiteral("insert"),
              {{QStringLiteral("ORIG_DOCUMENT_ROOT"), text(expandSymlink(DOCUMENT_ROOT))}});
}

void NCAVhost::insertOrReplace(KDbConnectionPtr conn)
{
    // A replace removes a row that clashes on a unique key and inserts a new one. The host
    // therefore gets a new ID, and ORIG_DOCUMENT_ROOT falls back to the column's default because
    // it is not listed.
    insertRow(conn, QStringLiteral("replace"), {});
}

void NCAVhost::insertOrIgnore(KDbConnectionPtr conn)
{
    {
        // The inner block ends the lookup before insertRow starts further statements on the same
        // connection.
        KSafeSqlQuery lookup(conn->getDatabase(), true);
        // The conditions on the bindings table leave out hosts without a binding row. A host
        // stored without bindings is still found, because afterInsert wrote a row with port -1 and
        // an empty address, and those are the values bound here for it.
        lookup.prepare(QStringLiteral(
            "SELECT NCA_VHOSTS.ID FROM NCA_VHOSTS LEFT JOIN NCA_VHOSTS_BINDINGS ON (NCA_VHOSTS_BINDINGS.VHOST_ID = "
            "NCA_VHOSTS.ID) WHERE NAME=:NAME AND NCA_VHOSTS_BINDINGS.ADDRESS=:ADDRESS AND "
            "NCA_VHOSTS_BINDINGS.PORT=:PORT LIMIT 1"));
        lookup.bindValue(QStringLiteral(":NAME"), text(NAME));
        lookup.bindValue(QStringLiteral(":ADDRESS"), text(getDefaultAddress()));
        lookup.bindValue(QStringLiteral(":PORT"), getDefaultPort());
        lookup.exec();
        if (lookup.next()) {
            // The host is already stored. The record takes over its ID, and neither the row nor
            // its bindings are changed.
            ID = lookup.value(0).toInt();
            return;
        }
    }
    insertRow(conn, QStringLiteral("INSERT"),
              {{QStringLiteral("ADDRESS"), text(getDefaultAddress())}, {QStringLiteral("PORT"), getDefaultPort()}});
}

void NCAVhost::update(KDbConnectionPtr conn)
{
    // -1 marks a record that was never stored, so there is no row to change.
    if (ID == -1)
        throw KException("Can not update vhost with dbId=-1");
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "update NCA_VHOSTS set NAME=:NAME, TEXT=:TEXT, CREATED_AT=:CREATED_AT, LAST_UPDATED=:LAST_UPDATED, "
        "DOCUMENT_ROOT=:DOCUMENT_ROOT, OWNER=:OWNER, CONFIG_FILE=:CONFIG_FILE, IS_SSL=:IS_SSL, TEMPLATE=:TEMPLATE, "
        "IS_DEFAULT=:IS_DEFAULT, CRT_FILE=:CRT_FILE, CRT_KEY_FILE=:CRT_KEY_FILE, CRT_CHAIN_FILE=:CRT_CHAIN_FILE, "
        "APPLICATION_POOL=:APPLICATION_POOL, UNIQUE_NAME=:UNIQUE_NAME, VHOST_TYPE=:VHOST_TYPE, "
        "REAL_DOCUMENT_ROOT=:REAL_DOCUMENT_ROOT WHERE ID=:ID"));
    bindRowValues(query, getUniqueName());
    query.bindValue(QStringLiteral(":ID"), ID);
    query.execWithRetries(log, kRetries);
    // The bindings in the table are replaced as a whole by those of the record. A record whose
    // bindings were never loaded would therefore lose its stored ones.
    insertOrReplaceBindings(conn);
}

void NCAVhost::insertOrReplaceBindings(KDbConnectionPtr conn)
{
    KSafeSqlQuery remove(conn->getDatabase(), true);
    // Old rows go first, so removed bindings disappear and unchanged ones are not doubled. Binding
    // rows get new IDs each time, so nothing should hold on to them.
    remove.exec(QStringLiteral("DELETE FROM NCA_VHOSTS_BINDINGS WHERE VHOST_ID = %1").arg(ID));
    for (const Binding& b : bindings) {
        KSafeSqlQuery insert(conn->getDatabase(), true);
        insert.prepare(QStringLiteral("insert into NCA_VHOSTS_BINDINGS (ID, VHOST_ID, IS_SSL, HOSTNAME, PORT, ADDRESS ) "
                                      "VALUES (NULL, :VHOST_ID, :IS_SSL, :HOSTNAME, :PORT, :ADDRESS)"));
        insert.bindValue(QStringLiteral(":VHOST_ID"), ID);
        // A binding is stored as SSL when either it or its host is marked so.
        insert.bindValue(QStringLiteral(":IS_SSL"), (b.IS_SSL || IS_SSL != 0) ? 1 : 0);
        insert.bindValue(QStringLiteral(":HOSTNAME"), text(b.HOSTNAME));
        insert.bindValue(QStringLiteral(":PORT"), b.PORT);
        insert.bindValue(QStringLiteral(":ADDRESS"), text(b.ADDRESS));
        insert.exec();
    }
}

void NCAVhost::updateId(KDbConnectionPtr conn, long long newId)
{
    // The host's ID is also the key in the bindings and node tables. All three must change
    // together, or the host would lose its bindings and its node states.
    static const char* const statements[] = {
        "update NCA_VHOSTS set ID=:NEW_ID WHERE ID=:ORIG_ID",
        "update NCA_VHOSTS_BINDINGS set VHOST_ID=:NEW_ID WHERE VHOST_ID=:ORIG_ID",
        "update NCA_VHOSTS_NODES set VHOST_ID=:NEW_ID WHERE VHOST_ID=:ORIG_ID",
    };
    for (const char* statement : statements) {
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.prepare(QString::fromLatin1(statement));
        query.bindValue(QStringLiteral(":ORIG_ID"), ID);
        query.bindValue(QStringLiteral(":NEW_ID"), newId);
        query.execWithRetries(log, kRetries);
    }
    // Changed last, because the statements above bind the field as the old ID.
    ID = int(newId);
}

void NCAVhost::loadBindings(KDbConnectionPtr conn)
{
    loadBindings(conn->getDatabase());
}

void NCAVhost::loadBindings(const QSqlDatabase& db)
{
    if (ID == -1)
        throw KException("Can not load bindings for vhost with dbId=-1");
    // Rows are appended to the list, so the record should have no bindings before the call, or
    // they would appear twice.
    KSafeSqlQuery query(db, true);
    query.prepare(QStringLiteral("SELECT * from NCA_VHOSTS_BINDINGS WHERE VHOST_ID=:VHOST_ID"));
    query.bindValue(QStringLiteral(":VHOST_ID"), ID);
    query.execWithRetries(log, kRetries);
    while (query.next()) {
        // By position: the stored SSL flag is not read, the host's flag decides.
        Binding b;
        // The positions follow the table's columns ID, VHOST_ID, IS_SSL, HOSTNAME, PORT and
        // ADDRESS, counted from 0. A changed column order would mix up the values without an
        // error.
        b.HOSTNAME = query.value(3).toString();
        b.PORT = query.value(4).toInt();
        b.ADDRESS = query.value(5).toString();
        bindings.append(b);
        sortBindings();
    }
}

namespace
{
// Writes one column of one host. The placeholder must be the one used in the statement, which also
// has to contain ":ID". LAST_UPDATED is not touched.
void runColumnUpdate(KDbConnectionPtr conn, const char* statement, const QString& placeholder, const QVariant& value,
                     int id, KDebug::StreamId log)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QString::fromLatin1(statement));
    query.bindValue(placeholder, value);
    query.bindValue(QStringLiteral(":ID"), id);
    query.execWithRetries(log, kRetries);
}
} // namespace

void NCAVhost::updateOwner(KDbConnectionPtr conn)
{
    if (ID == -1)
        throw KException(
            QStringLiteral("Can not update owner for vhost with database ID=-1. Vhost: %2").arg(toString(false)));
    runColumnUpdate(conn, "update NCA_VHOSTS set OWNER=:OWNER where ID=:ID", QStringLiteral(":OWNER"), OWNER, ID,
                    log);
}

void NCAVhost::updateOrigDocRoot(KDbConnectionPtr conn)
{
    if (ID == -1)
        throw KException(QStringLiteral("Can not update orig doc root for vhost with database ID=-1. Vhost: %2")
                             .arg(toString(false)));
    // Stores the field as it stands. Links were resolved earlier, when setOrigDocumentRoot filled
    // it.
    runColumnUpdate(conn, "update NCA_VHOSTS set ORIG_DOCUMENT_ROOT=:ORIG_DOCUMENT_ROOT where ID=:ID",
                    QStringLiteral(":ORIG_DOCUMENT_ROOT"), text(ORIG_DOCUMENT_ROOT), ID, log);
}

void NCAVhost::updateRealDocRoot(KDbConnectionPtr conn)
{
    if (ID == -1)
        throw KException(QStringLiteral("Can not update real doc root for vhost with database ID=-1. Vhost: %2")
                             .arg(toString(false)));
    runColumnUpdate(conn, "update NCA_VHOSTS set REAL_DOCUMENT_ROOT=:REAL_DOCUMENT_ROOT where ID=:ID",
                    QStringLiteral(":REAL_DOCUMENT_ROOT"), text(REAL_DOCUMENT_ROOT), ID, log);
}

// --- Readers and finders ---------------------------------------------------------------------

NCAVhost::List NCAVhost::readRows(KSafeSqlQuery& query, const QSqlDatabase& db, KDebug::StreamId log,
                                  bool withLocalId)
{
    // All rows are read before the bindings, so no two result sets of one
    // connection are open at once.
    List result;
    while (query.next()) {
        const QSqlRecord row = query.record();
        QSharedPointer<NCAVhost> vhost(new NCAVhost(row));
        // Replaces the standard-error stream that the row constructor set, before the bindings are
        // loaded with this log.
        vhost->log = log;
        // The column exists only in the query of loadAllWithStatus; reading it for other queries
        // would make no sense. A host without a row for the node has NULL there, which becomes 0.
        if (withLocalId)
            vhost->local_id = row.value(QStringLiteral("local_id")).toInt();
        result.push_back(vhost);
    }
    // Runs one more statement per host, so loading 200 hosts takes 201 statements.
    for (const QSharedPointer<NCAVhost>& vhost : result)
        vhost->loadBindings(db);
    return result;
}

namespace
{
// Runs any statement, deletes included, with its values bound and not pasted into the text. The
// returned query has already run and stands before its first row, so callers start with next().
KSafeSqlQuery runSelect(const QSqlDatabase& db, const QString& statement, KDebug::StreamId log,
                        const QList<QPair<QString, QVariant>>& values = {})
{
    KSafeSqlQuery query(db, true);
    query.prepare(statement);
    for (const auto& value : values)
        query.bindValue(value.first, value.second);
    query.execWithRetries(log, kRetries);
    return query;
}

QSharedPointer<NCAVhost> first(const NCAVhost::List& list)
{
    // An empty result becomes a null pointer. Callers of the single-host loaders must test for it,
    // as createFiles does.
    return list.empty() ? QSharedPointer<NCAVhost>() : list.front();
}
} // namespace

QSharedPointer<NCAVhost> NCAVhost::loadByName(KDbConnectionPtr conn, const QString& name, KDebug::StreamId log)
{
    // Hosts on different ports may share a name. The statement sets no order, so it is open which
    // of them is returned; use loadByNameAndPort when the port matters.
    KSafeSqlQuery query = runSelect(conn->getDatabase(), QStringLiteral("select * from NCA_VHOSTS where NAME=:NAME limit 1"),
                                    log, {{QStringLiteral(":NAME"), name}});
    return first(readRows(query, conn->getDatabase(), log, false));
}

QSharedPointer<NCAVhost> NCAVhost::loadByNameAndPort(KDbConnectionPtr conn, const QString& name, int port,
                                                     KDebug::StreamId log)
{
    // The join delivers columns of both tables, and ID and IS_SSL occur in each. A record looks up
    // the first column of a name, so NCA_VHOSTS has to stay on the left or the host would get its
    // binding's ID.
    KSafeSqlQuery query =
        runSelect(conn->getDatabase(),
                  QStringLiteral("select * from NCA_VHOSTS LEFT JOIN NCA_VHOSTS_BINDINGS ON (NCA_VHOSTS_BINDINGS.VHOST_ID "
                                 "= NCA_VHOSTS.ID) where NAME=:NAME AND NCA_VHOSTS_BINDINGS.PORT=:PORT limit 1"),
                  log, {{QStringLiteral(":NAME"), name}, {QStringLiteral(":PORT"), port}});
    return first(readRows(query, conn->getDatabase(), log, false));
}

NCAVhost::List NCAVhost::loadAll(const QSqlDatabase& db, KDebug::StreamId log)
{
    KSafeSqlQuery query = runSelect(db, QStringLiteral("select * from NCA_VHOSTS"), log);
    return readRows(query, db, log, false);
}

NCAVhost::List NCAVhost::loadAll(KDbConnectionPtr conn, KDebug::StreamId log)
{
    return loadAll(conn->getDatabase(), log);
}

NCAVhost::List NCAVhost::loadByIds(KDbConnectionPtr conn, const QList<long long>& ids, KDebug::StreamId log)
{
    // "ID IN ()" is an error on MySQL: no ids, no rows, no statement.
    if (ids.isEmpty())
        return List();
    // A list cannot be bound to one placeholder, so the ids are written into the statement: 3 and
    // 7 give "3,7". They are integers, so no quoting is needed. Unknown ids are simply missing
    // from the result, a repeated id gives one row, and the rows need not follow the order of the
    // list.
    QStringList texts;
    for (long long id : ids)
        texts << QString::number(id);
    KSafeSqlQuery query = runSelect(
        conn->getDatabase(), QStringLiteral("select * from NCA_VHOSTS where ID IN (%1)").arg(texts.join(QLatin1Char(','))),
        log);
    return readRows(query, conn->getDatabase(), log, false);
}

QSharedPointer<NCAVhost> NCAVhost::loadById(KDbConnectionPtr conn, long long id, KDebug::StreamId log)
{
    return first(loadByIds(conn, {id}, log));
}

NCAVhost::List NCAVhost::loadMissingForNodeId(KDbConnectionPtr conn, int nodeId, KDebug::StreamId log)
{
    // Finds the hosts that have no row in NCA_VHOSTS_NODES for this node, whatever their state on
    // other nodes.
    KSafeSqlQuery query = runSelect(conn->getDatabase(),
                                    QStringLiteral("select * from NCA_VHOSTS where not exists (select VHOST_ID from "
                                                   "NCA_VHOSTS_NODES where VHOST_ID = NCA_VHOSTS.ID and NODE_ID = "
                                                   ":NODE_ID)"),
                                    log, {{QStringLiteral(":NODE_ID"), nodeId}});
    return readRows(query, conn->getDatabase(), log, false);
}

NCAVhost::List NCAVhost::loadAllWithStatus(KDbConnectionPtr conn, int nodeId, KDebug::StreamId log)
{
    // The subselect adds the ID of the host's row for this node. Hosts without such a row are
    // returned as well, which an inner join would drop.
    KSafeSqlQuery query = runSelect(conn->getDatabase(),
                                    QStringLiteral("select *, (select ID FROM NCA_VHOSTS_NODES where NODE_ID=:NODE_ID "
                                                   "AND VHOST_ID=NCA_VHOSTS.ID) as local_id from NCA_VHOSTS"),
                                    log, {{QStringLiteral(":NODE_ID"), nodeId}});
    return readRows(query, conn->getDatabase(), log, true);
}

bool NCAVhost::isEmpty(KDbConnectionPtr conn, KDebug::StreamId log)
{
    KSafeSqlQuery query = runSelect(conn->getDatabase(), QStringLiteral("select count(*) from NCA_VHOSTS"), log);
    // A query that yields no row at all also counts as an empty table.
    return !query.next() || query.value(0).toLongLong() == 0;
}

int NCAVhost::getVhostIdByNameAndPort(KDbConnectionPtr conn, const QString& name, int port, KDebug::StreamId log)
{
    KSafeSqlQuery query =
        runSelect(conn->getDatabase(),
                  QStringLiteral("select NCA_VHOSTS.ID from NCA_VHOSTS LEFT JOIN NCA_VHOSTS_BINDINGS ON "
                                 "(NCA_VHOSTS_BINDINGS.VHOST_ID = NCA_VHOSTS.ID) where NAME=:NAME and "
                                 "NCA_VHOSTS_BINDINGS.PORT=:PORT LIMIT 1"),
                  log, {{QStringLiteral(":NAME"), name}, {QStringLiteral(":PORT"), port}});
    // -1 means not found, the same value that an unsaved record has as its ID.
    return query.next() ? query.value(0).toInt() : -1;
}

int NCAVhost::getVhostIdByUniqueName(KDbConnectionPtr conn, const QString& uniqueName, KDebug::StreamId log)
{
    // Compares with the text that getUniqueName gave at the last write, such as "shop:80". The
    // caller has to build the name in the same way, so for an IIS site without a port.
    KSafeSqlQuery query =
        runSelect(conn->getDatabase(),
                  QStringLiteral("select NCA_VHOSTS.ID from NCA_VHOSTS LEFT JOIN NCA_VHOSTS_BINDINGS ON "
                                 "(NCA_VHOSTS_BINDINGS.VHOST_ID = NCA_VHOSTS.ID) where UNIQUE_NAME=:UNIQUE_NAME LIMIT 1"),
                  log, {{QStringLiteral(":UNIQUE_NAME"), uniqueName}});
    return query.next() ? query.value(0).toInt() : -1;
}

// --- Deleters ------------------------------------------------------------------------------------

void NCAVhost::deleteById(KDbConnectionPtr conn, long long id, KDebug::StreamId log)
{
    KDebug::create(log, KDebug::KSYSTEM) << "NCAVhost::deleteById: Deleting vhost" << id;
    // On MySQL the deployment tables share the schema: a host an application
    // is still bound to stays.
    const QString statement =
        conn->isSQlite()
            ? QStringLiteral("delete from NCA_VHOSTS where ID=:ID and ID not in (select VHOST_ID from NCA_VHOSTS_NODES)")
            : QStringLiteral("delete from NCA_VHOSTS where ID=:ID and ID not in (select VHOST_ID from NCA_VHOSTS_NODES "
                             "UNION select vhost_id from deployment_apps_vhosts_status)");
    // A host that is still in use stays without an error, and the caller is not told. Its rows in
    // NCA_VHOSTS_NODES must go first if it is to be deleted.
    runSelect(conn->getDatabase(), statement, log, {{QStringLiteral(":ID"), id}});
    // Bindings are removed by looking for a missing host and not by this id, because the host may
    // have survived the statement above.
    deleteObsoleteVhostsBindings(conn, log);
}

void NCAVhost::deleteAll(KDbConnectionPtr conn, KDebug::StreamId log)
{
    KDebug::create(log, KDebug::KSYSTEM) << "NCAVhost::deleteAll";
    // Unlike deleteById, this does not ask whether nodes or applications still use a host.
    runSelect(conn->getDatabase(), QStringLiteral("delete from NCA_VHOSTS"), log);
    deleteObsoleteVhostsBindings(conn, log);
}

void NCAVhost::deleteObsoleteVhostsBindings(KDbConnectionPtr conn, KDebug::StreamId log)
{
    runSelect(conn->getDatabase(),
              QStringLiteral("delete from NCA_VHOSTS_BINDINGS WHERE VHOST_ID NOT IN (select ID from NCA_VHOSTS)"), log);
}

void NCAVhost::printVhosts(const List& vhosts, KDebug::StreamId log)
{
    for (const QSharedPointer<NCAVhost>& vhost : vhosts)
        KDebug::create(log, KDebug::KDBG3) << vhost->getUniqueName();
}

void NCAVhost::printVhostsDBG1(const List& vhosts, KDebug::StreamId log)
{
    for (const QSharedPointer<NCAVhost>& vhost : vhosts)
        KDebug::create(log, KDebug::KDBG1) << vhost->getUniqueName();
}

// --- Validation by the web server's configuration test ---------------------------------------

void NCAVhost::setNginxProgram(const QString& path)
{
    nginxProgramPath = path;
}

NCAVhost::VALID_RC NCAVhost::isValid(ERROR_REPORTING_LEVEL level, const KovoServerInfo& info,
                                     const QString& apacheCtl, QString& errorText) const
{
    return isValid(level, info, apacheCtl, errorText, log);
}

NCAVhost::VALID_RC NCAVhost::isValid(ERROR_REPORTING_LEVEL level, const KovoServerInfo& info,
                                     const QString& apacheCtl, QString& errorText, KDebug::StreamId log)
{
    errorText.clear();
    const QString webserver = info.getWebserver();
    QString command;
    // There is no configuration test to run for IIS, so the answer is valid without a check.
    if (webserver == QLatin1String("iis"))
        return RC_VALID;
    const bool apache = webserver == QLatin1String("apache");
    // Apache's control program is asked for a "configtest". nginx is run with "-t" when its
    // program exists at the known path; otherwise the control command passed as apacheCtl is asked
    // instead. An unknown web server is reported as invalid, with no error text.
    if (apache)
        command = QStringLiteral("%1 configtest").arg(apacheCtl);
    else if (webserver == QLatin1String("nginx"))
        command = QFileInfo::exists(nginxProgramPath) ? QStringLiteral("%1 -t").arg(nginxProgramPath)
                                                      : QStringLiteral("%1 configtest").arg(apacheCtl);
    else
        return RC_INVALID;

    QByteArray out;
    QByteArray err;
    int exitCode = 0;
    try {
        exitCode = KGlobals::execute(command, out, err, log, 10);
    } catch (KException& e) {
        // The test could not be run, which says nothing about the configuration. It is therefore
        // kept apart from RC_INVALID.
        errorText = QString::fromLatin1(e.what());
        return RC_NO_VERDICT;
    }
    // Judged up to the first NUL byte; standard output is not looked at.
    const QString text = QString::fromUtf8(err.constData());

    if (apache) {
        // The order of the Apache checks matters. A text with "Warning: DocumentRoot does not
        // exist" followed by "Syntax OK" is invalid under LEVEL_ALL and valid under other levels.
        // Testing for "syntax ok" first would hide the warning.
        if (text.contains(QLatin1String("syntax error"), Qt::CaseInsensitive)) {
            errorText = text;
            return RC_INVALID;
        }
        if (level == LEVEL_ALL && text.contains(QLatin1String("warning"), Qt::CaseInsensitive)) {
            errorText = text;
            return RC_INVALID;
        }
        if (text.contains(QLatin1String("syntax ok"), Qt::CaseInsensitive)
            && !text.contains(QLatin1String("[error]"), Qt::CaseInsensitive))
            return RC_VALID;
        errorText = text;
        // Neither a syntax error nor an approval was found. A non-zero exit code then suggests
        // that the program itself failed, so no verdict is given.
        return exitCode != 0 ? RC_NO_VERDICT : RC_INVALID;
    }

    if (level == LEVEL_ALL && text.contains(QLatin1String("warning"), Qt::CaseInsensitive)) {
        errorText = text;
        return RC_INVALID;
    }
    // nginx can report correct syntax and still fail the test for another reason, such as a file
    // it may not open. The syntax line alone decides, and the exit code is not asked.
    if (text.contains(QLatin1String("syntax is ok"), Qt::CaseInsensitive))
        return RC_VALID;
    errorText = text;
    // nginx marks a fatal configuration error with "[emerg]". A failure without that mark comes
    // from running the test and is no verdict.
    if (exitCode != 0 && !err.contains("[emerg]"))
        return RC_NO_VERDICT;
    return RC_INVALID;
}

// --- Files of product-created and managed hosts ----------------------------------------------

namespace
{
QString joinNative(const QString& base, const QString& relative)
{
    return KGlobals::toNativePath(base + QLatin1Char('/') + relative);
}

QString systemError()
{
    // Reads errno, so it must be called right after the failed operation, before another call can
    // overwrite the value.
    return QString::fromLocal8Bit(std::strerror(errno));
}

/// Creates `dir` with its parents; on failure the system's reason.
bool makePath(const QString& dir, QString& error)
{
    // mkpath reports only success or failure, and the reason has to come from errno. Clearing it
    // first keeps an older error from being shown as the cause.
    errno = 0;
    if (QDir().mkpath(dir))
        return true;
    error = errno != 0 ? systemError() : QStringLiteral("Unknown error");
    return false;
}

/// The cleaned absolute form, for comparing paths that may not exist yet.
QString cleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool isStrictlyInside(const QString& path, const QString& dir)
{
    // Compares text, so both paths must be in the same cleaned form with "/" as separator. With
    // "/srv/apps" as the folder, "/srv/apps/http" is inside, while "/srv/apps", "/srv/apps/" and
    // "/srv/apps2" are not. An empty folder contains nothing.
    return !dir.isEmpty() && path.startsWith(dir + QLatin1Char('/')) && path.size() > dir.size() + 1;
}

/// A certificate path that cannot change what the configuration says:
/// absolute, one line, no quote and no ".." segment.
bool isSafeFilePath(const QString& path)
{
    // Empty means that no file was given, which is allowed because SSL is optional.
    if (path.isEmpty())
        return true;
    if (!QDir::isAbsolutePath(path))
        return false;
    for (QChar c : path)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('"') || c == QLatin1Char('\0'))
            return false;
    // Backslashes count as separators too, and whole segments are compared: "/etc/ssl/../key" is
    // refused, while "/etc/ssl/a..b" passes.
    const QStringList segments = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    return !segments.contains(QStringLiteral(".."));
}

QString protocolOf(bool ssl)
{
    return ssl ? QStringLiteral("https") : QStringLiteral("http");
}

/// Writes `bytes` to `path` through a temporary file renamed over it, so a
/// failed write never leaves half a file.
void saveFile(const QString& path, const QByteArray& bytes, const QString& openError)
{
    // The error text needs two placeholders, the path first and then the reason. It serves for a
    // failed open as well as a failed commit.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw KException(openError.arg(path, file.errorString()));
    file.write(bytes);
    // QSaveFile remembers a failed write and then refuses to commit, so this one test covers the
    // write above too. The old file stays in place in that case.
    if (!file.commit())
        throw KException(openError.arg(path, file.errorString()));
}

/// TEXT in a temporary file of its own, parsed with the given flags.
QSharedPointer<NCAWebServerParser> parseText(const QString& text, const KovoServerInfo& info, const QString& baseDir,
                                             unsigned long flags, KDebug::StreamId log, const char* errorText)
{
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/kovo_vhost_XXXXXX.conf"));
    if (!file.open())
        throw KException(QString::fromLatin1(errorText).arg(file.fileName(), file.errorString()));
    file.write(text.toLocal8Bit());
    // Closing flushes the text to disk for the parser, which opens the file by name. The file
    // itself stays until the QTemporaryFile is destroyed on return, so the parser handed back must
    // not read it again.
    file.close();
    KDebug::create(log, KDebug::KDBG1) << "Parsing file: :" << file.fileName();
    QSharedPointer<NCAWebServerParser> parser = NCAWebServerParser::createParser(file.fileName(), &info, log, baseDir);
    parser->parse(flags);
    return parser;
}
} // namespace

bool NCAVhost::isSafeHostName(const QString& name)
{
    // A bare "*" names the catch-all host. The pattern below allows a star only in front of a dot.
    if (name == QLatin1String("*"))
        return true;
    // Labels have 1 to 63 letters, digits, underscores or hyphens and do not begin with a hyphen.
    // A leading "*." and a final dot are allowed. "*.shop.example" and "my_host" match, while
    // "a..b", "-a", "a/b" and an empty name do not. Since slashes and ".." fail, a name can serve
    // as one folder name.
    static const QRegularExpression pattern(
        QStringLiteral("^(\\*\\.)?[A-Za-z0-9_]([A-Za-z0-9_-]{0,62})(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,62}))*\\.?$"));
    return name.size() <= 253 && pattern.match(name).hasMatch();
}

void NCAVhost::CreateData::fromJSON(const KJSONElement& element)
{
    // In all three helpers a missing key leaves the field as it was, so an incomplete object keeps
    // the defaults of the record.
    const auto string = [&element](const char* key, QString& field) {
        if (element.hasObject(QLatin1String(key)))
            field = element.namedObject(QLatin1String(key)).toString();
    };
    const auto number = [&element](const char* key, int& field) {
        if (element.hasObject(QLatin1String(key)))
            field = element.namedObject(QLatin1String(key)).toInt();
    };
    const auto flag = [&element](const char* key, bool& field) {
        if (element.hasObject(QLatin1String(key)))
            field = element.namedObject(QLatin1String(key)).toBool();
    };
    string("name", name);
    string("template", templateText);
    number("port", port);
    number("vhostId", vhostId);
    flag("ssl_support", sslSupport);
    string("ssl_certificate", sslCertificate);
    string("ssl_certificate_key", sslCertificateKey);
    flag("forceCreate", forceCreate);
    string("ssl_certificate_chain", sslCertificateChain);
    string("ssl_app_name", sslAppName);
    flag("is_deployment", isDeployment);
}

// Checks the request, works out the paths, fills the template, writes the configuration file and
// reads it back to build the record. Nothing is stored in the database; the caller inserts the
// returned record. The connection may be null, and then no existing host is looked up. A refused
// value or a file that cannot be written ends in a KException.
QSharedPointer<NCAVhost> NCAVhost::createFiles(const KovoServerInfo* info, KDbConnectionPtr conn,
                                               const CreateData& data, KDebug::StreamId log, unsigned flags)
{
    // The request comes from a task row: its values become paths and
    // configuration text of a web server that runs as root.
    if (!isSafeHostName(data.name))
        throw KException(QStringLiteral("Invalid virtual host name: '%1'").arg(data.name));
    // -1 is accepted and stands for a host without a port.
    if (data.port != -1 && (data.port < 1 || data.port > 65535))
        throw KException(QStringLiteral("Invalid virtual host port: %1").arg(data.port));
    for (const QString* path : {&data.sslCertificate, &data.sslCertificateKey, &data.sslCertificateChain})
        if (!isSafeFilePath(*path))
            throw KException(QStringLiteral("Invalid certificate file path: '%1'").arg(*path));
    // A line break or a quote would end the value inside the configuration text and let the rest
    // be read as further directives.
    if (data.sslAppName.contains(QLatin1Char('\n')) || data.sslAppName.contains(QLatin1Char('\r'))
        || data.sslAppName.contains(QLatin1Char('"')))
        throw KException(QStringLiteral("Invalid SSL application name: '%1'").arg(data.sslAppName));

    const QString protocol = protocolOf(data.sslSupport);
    const int portFolder = data.port == -1 ? 0 : data.port;
    // The same relative path is used below the applications folder and below the sites folder, for
    // example "https/shop.example/443". A host without a port gets the folder "0".
    const QString relative = QStringLiteral("%1/%2/%3").arg(protocol, data.name, QString::number(portFolder));
    const QString sitesDir = QStringLiteral("%1%2sites.d").arg(info->getEtc(), QString(QDir::separator()));
    const QString aliasDir = joinNative(info->getSited(), relative);
    const QString baseDir = joinNative(info->getApps(), relative);
    const bool phpFpm = (flags & CREATE_PHP_FPM) == CREATE_PHP_FPM;

    QString docRoot;
    QString realDocRoot;
    QSharedPointer<NCAVhost> existing;
    if (conn)
        existing = loadByNameAndPort(conn, data.name, data.port, log);
    if (existing) {
        // A host of this name and port is already stored. Keeping its document roots leaves the
        // site's content where it is when the configuration is written anew.
        docRoot = existing->DOCUMENT_ROOT;
        realDocRoot = existing->REAL_DOCUMENT_ROOT;
    } else {
        // A new host gets "http/shop/80/_docroot_" below the applications folder, and both roots
        // are the same unless a link is made below.
        docRoot = realDocRoot = joinNative(baseDir, QStringLiteral("_docroot_"));
        if (phpFpm) {
            // The name is the parent folder of baseDir joined with the port: "http/shop/80" leads
            // to "dr/shop80" below the applications folder.
            const QString link = KGlobals::toNativePath(QStringLiteral("%1/dr/%2%3").arg(
                info->getApps(), QFileInfo(baseDir).dir().dirName(), QString::number(data.port)));
            KDebug::create(log, KDebug::KDBG1) << "Apache-FPM configuration detected, setting document root to:" << link;
            try {
                // The short links live together in one folder that may not exist yet.
                QDir().mkpath(QFileInfo(link).absolutePath());
                KGlobals::createSymlink(realDocRoot, link, log);
                // Set only after the link exists. If linking fails, the document root remains the
                // real folder and creation goes on.
                docRoot = link;
            } catch (KException& e) {
                KDebug::create(log, KDebug::KERROR) << e.what();
            }
        }
    }

    QString text = data.templateText;
    // Without a port the placeholder goes away together with a colon before it, so "*:${port}"
    // becomes "*". This must precede the replacement below, which would otherwise write "-1".
    if (data.port == -1)
        text.remove(QRegularExpression(QStringLiteral("([:]{1}[ \t]*)?\\$\\{port\\}")));
    text.replace(QStringLiteral("${port}"), QString::number(data.port));
    text.replace(QStringLiteral("${docroot}"), docRoot);
    text.replace(QStringLiteral("${vhost}"), data.name);
    text.replace(QStringLiteral("${basedir}"), baseDir);
    text.replace(QStringLiteral("${aliasdir}"), aliasDir);
    text.replace(QStringLiteral("${certificate_file}"), data.sslCertificate);
    text.replace(QStringLiteral("${certificate_key_file}"), data.sslCertificateKey);
    text.replace(QStringLiteral("${certificate_chain_file}"), data.sslCertificateChain);
    text.replace(QStringLiteral("${ssl_app_name}"), data.sslAppName);
    // The directive would be left without a file name, so it is turned into a comment.
    if (data.sslCertificateChain.isEmpty())
        text.replace(QStringLiteral("SSLCertificateChainFile"), QStringLiteral("# SSLCertificateChainFile"));
    if (data.sslAppName.isEmpty())
        text.remove(QStringLiteral("SSLAppName"));

    // The suffix keeps a temporary host from overwriting the file of the real one:
    // "vhost_http_shop_80.conf" against "vhost_http_shop_kovo_tmp__80.conf".
    const QString fileName = data.name + ((flags & CREATE_TEMPORARY) ? QStringLiteral("_kovo_tmp_") : QString());
    const QString configFile = KGlobals::toNativePath(
        QStringLiteral("%1/vhost_%2_%3_%4.conf").arg(sitesDir, protocol, fileName, QString::number(portFolder)));
    // A second check on the finished paths, after joining and cleaning, whatever the single parts
    // looked like. It comes before the site's folder and file are made.
    if (!isStrictlyInside(cleanAbsolute(configFile), cleanAbsolute(sitesDir))
        || !isStrictlyInside(cleanAbsolute(baseDir), cleanAbsolute(info->getApps())))
        throw KException(QStringLiteral("Invalid virtual host name: '%1'").arg(data.name));

    QString error;
    if (!makePath(baseDir, error))
        throw KException(
            QStringLiteral("Unable to create vhost directory: '%1'. %2").arg(QFileInfo(baseDir).absoluteFilePath(), error));

    {
        QFile file(configFile);
        // An existing file of the same name is emptied and rewritten.
        if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
            KDebug::create(log, KDebug::KWARNING)
                << "Could not open vhost file:" << configFile << "for write." << file.errorString();
            // A host without its file is not created: the caller must not store it.
            throw KException(QStringLiteral("Could not open vhost file: %1 for write. %2").arg(configFile, file.errorString()));
        }
        file.write(text.toLocal8Bit());
        file.close();
        KDebug::create(log, KDebug::KDBG1) << "vhost file" << configFile << "created successfully";
    }

    const bool iis = info->getWebserver() == QLatin1String("iis");
    int foundPort = -1;
    QString foundName, foundCrt, foundKey, foundChain, foundAppName, foundAddress;
    if (!iis) {
        // The written file is parsed again because a template may fix its own name, port or
        // certificate. What the web server will read goes before what was asked for, and only the
        // first host in the file is used. If none is found, the values of the request stay.
        QSharedPointer<NCAWebServerParser> parser =
            NCAWebServerParser::createParser(configFile, info, log, QString());
        parser->parse(NCAWebServerParser::INCLUDE_INTERNAL_VHOSTS);
        if (!parser->vhosts.empty()) {
            const QSharedPointer<NCAVhost>& found = parser->vhosts.front();
            foundPort = found->getDefaultPort();
            foundName = found->NAME;
            foundCrt = found->CRT_FILE;
            foundKey = found->CRT_KEY_FILE;
            foundChain = found->CRT_CHAIN_FILE;
            foundAppName = found->SSL_APP_NAME;
            if (!found->bindings.isEmpty())
                foundAddress = found->bindings.first().ADDRESS;
        }
    } else {
        // IIS does not read the file, so the site is created through appcmd with the same name,
        // folder and port.
        NCAIISHandler(*info, KDebug::STDERR).createWebSite(data.name, docRoot, protocol, data.name, data.port);
    }

    makePath(aliasDir, error);
    // The link made above points to this folder, which did not have to exist until now.
    if (phpFpm)
        makePath(realDocRoot, error);

    QSharedPointer<NCAVhost> vhost(new NCAVhost(log, iis ? VHOST_TYPE_IIS : VHOST_TYPE_CONFIG_FILE));
    vhost->NAME = foundName.isEmpty() ? data.name : foundName;
    vhost->OWNER = OWNER_KOVO;
    vhost->CONFIG_FILE = configFile;
    vhost->setDocumentRoot(docRoot);
    // TEXT is the filled-in configuration and TEMPLATE the request's text with its placeholders.
    // isFileChanged and redeploy work with TEXT.
    vhost->TEXT = text;
    vhost->TEMPLATE = data.templateText;
    vhost->IS_SSL = data.sslSupport ? 1 : 0;
    vhost->CRT_FILE = foundCrt.isEmpty() ? data.sslCertificate : foundCrt;
    vhost->CRT_KEY_FILE = foundKey.isEmpty() ? data.sslCertificateKey : foundKey;
    vhost->CRT_CHAIN_FILE = foundChain.isEmpty() ? data.sslCertificateChain : foundChain;
    vhost->SSL_APP_NAME = foundAppName.isEmpty() ? data.sslAppName : foundAppName;
    Binding binding;
    binding.IS_SSL = data.sslSupport;
    binding.HOSTNAME = vhost->NAME;
    // With a template that says "listen 8080" and a request for port 80, the record gets 8080.
    binding.PORT = foundPort != -1 ? foundPort : data.port;
    binding.ADDRESS = foundAddress.isEmpty() ? QStringLiteral("*") : foundAddress;
    vhost->bindings.append(binding);
    vhost->sortBindings();
    vhost->setRealDocumentRoot(realDocRoot);
    // The file then lives only as long as the record, so the caller has to keep the pointer while
    // the file is needed.
    if (flags & CREATE_TEMPORARY)
        vhost->setTemporary();
    return vhost;
}

void NCAVhost::setTemporary()
{
    // A second call changes nothing. The deleter is given the path as it is now, so CONFIG_FILE
    // must be set before.
    if (!fileDeleter)
        fileDeleter.reset(new NCAFileDeleter(CONFIG_FILE, log));
}

void NCAVhost::deleteFiles()
{
    // The deleter ends with this method, and its end removes the file.
    NCAFileDeleter deleter(CONFIG_FILE, log);
}

QString NCAVhost::defaultDocumentRoot(const KovoServerInfo& info) const
{
    if (info.getWebserver().compare(QLatin1String("iis"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("c:\\inetpub\\wwwroot");
    // Builds the same path that createFiles gives a new host, with folder "0" for a missing port,
    // for example "http/shop/0/_docroot_". The two must be changed together.
    int port = bindings.isEmpty() ? 0 : bindings.first().PORT;
    if (port == -1)
        port = 0;
    return joinNative(info.getApps(),
                      QStringLiteral("%1/%2/%3/_docroot_").arg(protocolOf(IS_SSL != 0), NAME, QString::number(port)));
}

bool NCAVhost::isFileChanged(QString& difference) const
{
    // Only hosts created by the product have a TEXT that the file is expected to match. For others
    // the difference text is not even cleared.
    if (OWNER != OWNER_KOVO)
        return false;
    difference.clear();
    QString content;
    {
        // A file that cannot be opened counts as empty, so the stored lines are reported as
        // removed.
        QFile file(CONFIG_FILE);
        if (file.open(QIODevice::ReadOnly))
            content = QString::fromLocal8Bit(file.readAll());
    }
    static const QRegularExpression blanks(QStringLiteral("[ \t]+"));
    const auto lines = [](const QString& whole) {
        std::vector<std::string> result;
        for (QString line : whole.split(QLatin1Char('\n'))) {
            // Indentation, runs of blanks and Windows line ends do not count as changes: a line
            // with "Listen", two tabs and "80" equals "Listen 80".
            line = line.trimmed();
            line.replace(blanks, QStringLiteral(" "));
            line.remove(QLatin1Char('\r'));
            result.push_back(line.toLocal8Bit().toStdString());
        }
        return result;
    };
    const std::vector<std::string> stored = lines(TEXT);
    const std::vector<std::string> onDisk = lines(content);
    // The stored text comes first, so in the result "+" marks a line found only on disk and "-"
    // one found only in the database.
    dtl::Diff<std::string, std::vector<std::string>> diff(stored, onDisk);
    diff.compose();
    if (diff.getEditDistance() == 0)
        return false;
    const auto& script = diff.getSes().getSequence();
    for (const auto& entry : script) {
        // Looks for the first changed line that is not blank. If only empty lines were added or
        // removed, the loop ends without one and the file counts as unchanged.
        if (entry.second.type == dtl::SES_COMMON || QString::fromStdString(entry.first).trimmed().isEmpty())
            continue;
        QString text;
        // The text covers the whole script, unchanged lines included, and is built once, at the
        // first real change.
        for (const auto& line : script) {
            const char mark = line.second.type == dtl::SES_ADD ? '+' : line.second.type == dtl::SES_DELETE ? '-' : ' ';
            text += QLatin1Char(mark) + QString::fromLocal8Bit(line.first.c_str()) + QLatin1Char('\n');
        }
        difference = text;
        return true;
    }
    return false;
}

QString NCAVhost::managedIncludeFile(const KovoServerInfo& info) const
{
    // The name contains the database ID, for example "kovo_managed_vhost_12.conf", so the host
    // must be stored before. Both ownership changes rely on getting the same path.
    return KGlobals::toNativePath(
        QStringLiteral("%1/kovo_managed_vhost_%2.conf").arg(info.getSited(), QString::number(ID)));
}

QString NCAVhost::managedIncludeDirectory(const KovoServerInfo& info) const
{
    // A star is replaced because the name becomes a folder and part of an include pattern, where
    // it would match other folders. The catch-all host on port 80 gets "http/__default__/80".
    const QString name = NAME == QLatin1String("*") ? QStringLiteral("__default__") : NAME;
    return KGlobals::toNativePath(QStringLiteral("%1/%2/%3/%4")
                                      .arg(info.getSited(), protocolOf(IS_SSL != 0), name,
                                           QString::number(getDefaultPort())));
}

void NCAVhost::changeToManaged(KDbConnectionPtr conn, const KovoServerInfo& info, bool storeOwner)
{
    // The name becomes a folder and a line of the web server's configuration.
    if (NAME != QLatin1String("__default__") && !isSafeHostName(NAME))
        throw KException(QStringLiteral("Invalid virtual host name: '%1'").arg(NAME));
    const QString dir = managedIncludeDirectory(info);
    QString error;
    // The folder is made before the file that refers to it, so the web server does not meet an
    // include of a missing folder.
    if (!makePath(dir, error))
        throw KException(QStringLiteral("NCAVhost::changeToManaged: failed to create folder: %1. %2").arg(dir, error));

    const QString path = managedIncludeFile(info);
    QFile file(path);
    // The file holds a single line, so repeating the call just writes it again.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate))
        throw KException(QStringLiteral("Failed to create vhost file: %1. %2").arg(path, file.errorString()));
    const QString pattern = dir + QDir::separator() + QStringLiteral("*.conf");
    QString line;
    // nginx wants a semicolon at the end, Apache does not. IncludeOptional accepts a pattern that
    // matches no file, and the folder is empty at first. Older Apache servers do not know it and
    // get Include.
    if (info.getWebserver() == QLatin1String("nginx"))
        line = QStringLiteral("include \"%1\";").arg(pattern);
    else
        line = QStringLiteral("%1\"%2\"")
                   .arg(info.getApacheVersion() > 2039 ? QStringLiteral("IncludeOptional ") : QStringLiteral("Include "),
                        pattern);
    file.write((line + QLatin1Char('\n')).toLocal8Bit());
    file.close();
    KDebug::create(log, KDebug::KDBG1) << "Created managed file:" << path;

    // Set only after the file was written, so an exception above leaves the owner as it was.
    // Without storeOwner just the record in memory changes, and saving it is left to the caller.
    OWNER = OWNER_MANAGED;
    if (storeOwner) {
        KDebug::create(log, KDebug::KDBG1) << "Changing vhost:" << toString(false) << " owner in the database";
        updateOwner(conn);
    }
}

void NCAVhost::changeToUnManaged(KDbConnectionPtr conn, const KovoServerInfo& info, bool storeOwner)
{
    if (IS_DEFAULT)
        throw KException("Can not un-manage the default-server");
    if (OWNER != OWNER_MANAGED)
        throw KException(QStringLiteral("Vhost %1 is not managed by Kovo Server").arg(toString(false)));
    const QString path = managedIncludeFile(info);
    QFile file(path);
    // The file is emptied and not removed, so a configuration line that names it still finds a
    // file. Opening also creates it when it was missing.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate))
        throw KException(QStringLiteral("Failed to truncate vhost file: %1. %2").arg(path, file.errorString()));
    file.close();
    KDebug::create(log, KDebug::KDBG1) << "Truncated managed vhost include content file" << path;

    OWNER = OWNER_USER;
    if (storeOwner) {
        KDebug::create(log, KDebug::KDBG1) << "Changing vhost:" << toString(false) << " owner in the database";
        updateOwner(conn);
    }
}

void NCAVhost::checkBeforeRedeploy(const KovoServerInfo& info, const QString& baseDir, unsigned long parseFlags) const
{
    // The parser is thrown away. What counts is whether parsing throws under the given flags, and
    // the host's real file is not touched.
    parseText(TEXT, info, baseDir, parseFlags, log, "NCAVhost::isValid: could not create temporary file %1. %2");
}

void NCAVhost::redeploy(KDbConnectionPtr conn, int nodeId, const KovoServerInfo& info)
{
    KDebug::create(log, KDebug::KDBG1) << "Redeploying vhost:" << toString(true);
    if (OWNER != OWNER_KOVO)
        throw KException("Can not redeploy vhost which is not managed by Kovo Server");
    // The path comes from the shared database: every node would write it as
    // the daemon's user, so it must be a file of the sites directory.
    const QString target = cleanAbsolute(CONFIG_FILE);
    // The folder must equal the sites folder exactly, so subfolders are refused as well.
    // "vhost_http_shop_80.conf" in that folder passes, while a path that leaves it through ".." no
    // longer matches after cleaning.
    if (QFileInfo(target).absolutePath() != cleanAbsolute(info.getSited()) || !target.endsWith(QLatin1String(".conf")))
        throw KException(QStringLiteral("Refusing to write vhost file outside the sites directory: %1").arg(CONFIG_FILE));

    // The include folders come from the stored text and not from the file, which may not exist yet
    // on this node. Parsing also comes before the first change on disk, so a text that cannot be
    // parsed stops the deployment early.
    const std::set<QString> includeDirs =
        parseText(TEXT, info, QString(), 0, log, "NCAVhost::redeploy: could not create temporary file %1. %2")
            ->installIncludeDirs;

    QString error;
    if (!QDir(REAL_DOCUMENT_ROOT).exists() && !makePath(REAL_DOCUMENT_ROOT, error))
        throw KException(
            QStringLiteral("Unable to create vhost document root directory: '%1'. %2").arg(REAL_DOCUMENT_ROOT, error));

    const QString docRoot = QDir::toNativeSeparators(DOCUMENT_ROOT);
    const QString realDocRoot = QDir::toNativeSeparators(REAL_DOCUMENT_ROOT);
    KDebug::create(log, KDebug::KDBG1) << "Document root is:" << docRoot;
    KDebug::create(log, KDebug::KDBG1) << "Real Document root is:" << realDocRoot;
    const QFileInfo docRootInfo(docRoot);
    // The document root already exists as a folder or as a link to one. What is on disk wins: if
    // it links to "/data/shop" while the database says "/old/shop", the real root becomes
    // "/data/shop" and is saved.
    if (docRootInfo.isDir() && docRoot != realDocRoot) {
        KDebug::create(log, KDebug::KDBG1) << "The provided document" << docRoot << "root exists and is a folder";
        KDebug::create(log, KDebug::KDBG1) << "Will match the REAL_DOCUMENT_ROOT with DOCUMENT_ROOT";
        setRealDocumentRoot(DOCUMENT_ROOT);
        updateRealDocRoot(conn);
    } else if (docRoot != realDocRoot && !realDocRoot.isEmpty()) {
        KDebug::create(log, KDebug::KDBG1) << "This vhost has symlink set as its document root";
        KDebug::create(log, KDebug::KDBG1) << "Document Root (symlink):" << docRoot;
        KDebug::create(log, KDebug::KDBG1) << "Real path:" << realDocRoot;
        KDebug::create(log, KDebug::KDBG1) << "Creating symlink:" << docRoot << "->" << realDocRoot;
        // A failure to link is only logged, and the deployment goes on without the link.
        try {
            // Creating the link replaces what is at its path: only an old
            // link or nothing may be replaced, never a file.
            if (docRootInfo.exists() && !docRootInfo.isSymLink())
                throw KException(QStringLiteral("%1 exists and is not a symbolic link").arg(docRoot));
            // A host without a document root of its own (or a relative one)
            // names no place for the link: the link would land in the current
            // directory.
            if (!QDir::isAbsolutePath(docRoot))
                throw KException(QStringLiteral("'%1' is not an absolute path").arg(docRoot));
            QDir().mkpath(docRootInfo.absolutePath());
            KGlobals::createSymlink(realDocRoot, docRoot, log);
        } catch (KException& e) {
            KDebug::create(log, KDebug::KDBG1)
                << "Failed to create symlink:" << docRoot << "->" << realDocRoot << e.what();
        }
    }

    for (const QString& dir : includeDirs) {
        KDebug::create(log, KDebug::KDBG1) << "Creating include directory:" << dir;
        // The include folders are made before the configuration file is written, since its text
        // refers to them.
        if (!makePath(dir, error))
            throw KException(QStringLiteral("Unable to create include directory: '%1'. %2").arg(dir, error));
    }

    saveFile(CONFIG_FILE, TEXT.toLocal8Bit(), QStringLiteral("Could not open vhost file for write: %1. %2"));
    KDebug::create(log, KDebug::KDBG1) << "vhost file" << CONFIG_FILE << "created successfully";

    // Marks the host as present on this node but waiting for a restart of the web server. The row
    // is written last, so a failed deployment does not leave such a mark. While it exists,
    // deleteById keeps the host.
    NCAVhostsNode row(log);
    row.vhostId = ID;
    row.nodeId = nodeId;
    row.status = NCAVhostsNode::VHOST_PENDING_RESTART;
    row.insert(conn);
    row.print(KDebug::KDBG3);
    KDebug::create(log, KDebug::KDBG1) << "Redeploying vhost...done";
}

void NCAVhost::deleteFilesAndFolders(const QString& guardDir, const QString& confDir)
{
    deleteFiles();
    // The configuration file is already gone at this point. The folders of hosts that the product
    // did not create may hold the user's own content and are left alone.
    if (OWNER != OWNER_KOVO)
        return;
    // Three levels take "http/shop/80/_docroot_" up to and including "shop". The second call
    // starts one level higher, at "http/shop/80", and so needs only two to reach the same point.
    doRemoveFolder(DOCUMENT_ROOT, 3, guardDir);
    const QString sitesDir = QStringLiteral("%1%2sites.d").arg(confDir, QString(QDir::separator()));
    doRemoveFolder(joinNative(sitesDir, QStringLiteral("%1/%2/%3").arg(protocolOf(IS_SSL != 0), NAME,
                                                                       QString::number(getDefaultPort()))),
                   2, guardDir);
}

void NCAVhost::doRemoveFolder(const QString& folder, int levels, const QString& guardDir) const
{
    // Both sides canonical, and a folder counts only when it lies strictly
    // below the guard: "/opt/kovo" must not admit "/opt/kovo-old".
    const QString guard = QFileInfo(guardDir).canonicalFilePath();
    // canonicalFilePath is empty when the path does not exist. Without a known guard there is no
    // limit to compare with, so nothing is removed.
    if (guard.isEmpty() || folder.isEmpty())
        return;
    QString path = QDir::toNativeSeparators(folder);
    // With a separator at the end a link could be taken for the folder it points to.
    if (path.size() > 1 && (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'))))
        path.chop(1);

    QString current = path;
    const QFileInfo linkInfo(path);
    if (linkInfo.isSymLink()) {
        KDebug::create(log, KDebug::KDBG1) << path << "is a symlink. Will delete both the symlink and the target";
        // Only the parent is made canonical. Doing the same to the whole path would follow the
        // link and give its target instead of its own place.
        const QString linkPlace = QFileInfo(linkInfo.absolutePath()).canonicalFilePath();
        const QString target = QDir::toNativeSeparators(linkInfo.symLinkTarget());
        const QString targetCanonical = QFileInfo(target).canonicalFilePath();
        KDebug::create(log, KDebug::KDBG1) << "Target folder is:" << target;
        // Both the link and its target must lie below the guard, or neither is touched. A target
        // that no longer exists has an empty canonical path and is accepted: the link goes, and
        // the loop below then stops at once.
        if (!isStrictlyInside(linkPlace + QLatin1Char('/') + linkInfo.fileName(), guard)
            || (!targetCanonical.isEmpty() && !isStrictlyInside(targetCanonical, guard))) {
            KDebug::create(log, KDebug::KDBG1) << "Will not remove" << path << "outside of" << guard;
            return;
        }
        QFile::remove(path);
        current = target;
    }

    // Climbs from the folder towards its parents, one per round, and checks the guard each time.
    // The guard itself is not strictly inside itself, so the climb ends below it at the latest.
    for (int level = 0; level < levels; ++level) {
        const QFileInfo info(current);
        const QString canonical = info.canonicalFilePath();
        if (!info.isDir() || !isStrictlyInside(canonical, guard))
            return;
        KDebug::create(log, KDebug::KDBG1) << "Removing folder" << info.absoluteFilePath();
        errno = 0;
        // rmdir removes only empty folders. A document root that still has files in it stays, and
        // so do its parents, as does a host folder that another port still uses.
        if (!QDir().rmdir(canonical)) {
            KDebug::create(log, KDebug::KDBG1) << "Could not delete folder:" << systemError();
            return;
        }
        // Goes on from the canonical path, so the next parent is the real one even if a folder
        // above was reached through a link.
        current = QFileInfo(canonical).absolutePath();
    }
}
