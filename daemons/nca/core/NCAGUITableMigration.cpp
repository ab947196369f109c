#include "NCAGUITableMigration.h"

#include "KDbConnection.h"
#include "KDbGuard.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

#include <QtCore/QAtomicInt>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

namespace
{
const int RETRIES = 10;

enum Kind { Text, Integer };

struct Binding
{
    const char* placeholder;
    int field;
    Kind kind;
};

struct TableCopy
{
    const char* message;
    const char* source;
    const char* target;
    QList<Binding> bindings;
    bool firstRowOnly;
};

// The GUI file is opened read-only (a missing file is an error, not a new
// empty file) under a connection name of its own, so that a default
// connection other code may use is neither replaced nor removed.
class GuiFile
{
public:
    explicit GuiFile(const QString& path)
    {
        static QAtomicInt counter;
        _name = QStringLiteral("nca-gui-migration-%1").arg(counter.fetchAndAddOrdered(1));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!KDbGuard::open(db)) {
            const QString error = db.lastError().text();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(_name);
            throw KException(QStringLiteral("Unable to open GUI database file: %1. %2").arg(path, error));
        }
    }
    ~GuiFile()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(_name);
    }
    QSqlDatabase database() const { return QSqlDatabase::database(_name, false); }

private:
    GuiFile(const GuiFile&) = delete;
    GuiFile& operator=(const GuiFile&) = delete;
    QString _name;
};
} // namespace

void NCAGUITableMigration::copyGUITables(KDbConnectionPtr clusterConn, const QString& dataDir)
{
    {
        KSafeSqlQuery count(clusterConn->getDatabase(), true);
        count.prepare(QStringLiteral("select count(*) from GUI_USERS"));
        count.execWithRetries(NCA_LOG, RETRIES);
        if (count.next() && count.value(0).toInt() != 0) {
            KDebug::create(NCA_LOG, KDebug::KDBG1) << "GUI_USERS already contains entries. GUI migration is skipped";
            return;
        }
    }

    const QList<TableCopy> tables = {
        {"Migrating table GUI_USERS", "select NAME,PASSWORD,ROLE from GUI_USERS",
         "REPLACE INTO GUI_USERS (ID, NAME, PASSWORD, ROLE) VALUES (NULL, :NAME, :PASSWORD, :ROLE)",
         {{":NAME", 0, Text}, {":PASSWORD", 1, Text}, {":ROLE", 2, Text}},
         false},
        {"Migrating table GUI_WEBAPI_KEYS", "select NAME, HASH, USERNAME, CREATION_TIME from GUI_WEBAPI_KEYS",
         "REPLACE into GUI_WEBAPI_KEYS (ID, NAME, HASH, USERNAME, CREATION_TIME) VALUES (NULL, :NAME, :HASH, "
         ":USERNAME, :CREATION_TIME)",
         {{":NAME", 0, Text}, {":HASH", 1, Text}, {":USERNAME", 2, Text}, {":CREATION_TIME", 3, Integer}},
         false},
        {"Updating schema_properties", "select NAME,DATA from GUI_METADATA",
         "replace into schema_properties (property, property_value) VALUES (:property, :property_value)",
         {{":property", 0, Text}, {":property_value", 1, Text}},
         true},
        {"Migrating table GUI_ACL_ROLES", "select * from GUI_ACL_ROLES",
         "REPLACE INTO GUI_ACL_ROLES (role_id, role_name, role_parent) VALUES (:role_id, :role_name, :role_parent)",
         {{":role_id", 0, Integer}, {":role_name", 1, Text}, {":role_parent", 2, Integer}},
         false},
        {"Migrating table GUI_ACL_RESOURCES", "select * from GUI_ACL_RESOURCES",
         "REPLACE INTO GUI_ACL_RESOURCES (resource_id, resource_name) VALUES (:resource_id, :resource_name)",
         {{":resource_id", 0, Integer}, {":resource_name", 1, Text}},
         false},
        {"Migrating table GUI_ACL_PRIVILEGES", "select * from GUI_ACL_PRIVILEGES",
         "REPLACE INTO GUI_ACL_PRIVILEGES (role_id, resource_id, allow) VALUES (:role_id, :resource_id, :allow)",
         {{":role_id", 0, Integer}, {":resource_id", 1, Integer}, {":allow", 2, Text}},
         false},
        {"Migrating table GUI_LDAP_GROUPS", "select * from GUI_LDAP_GROUPS",
         "REPLACE INTO GUI_LDAP_GROUPS (ID, NAME, LDAP_GROUP, LINK_TYPE) VALUES (:ID, :NAME, :LDAP_GROUP, :LINK_TYPE)",
         {{":ID", 0, Integer}, {":NAME", 1, Text}, {":LDAP_GROUP", 2, Text}, {":LINK_TYPE", 3, Integer}},
         false},
    };

    GuiFile gui(QStringLiteral("%1/db/gui.db").arg(dataDir));
    for (const TableCopy& table : tables) {
        KDebug::create(NCA_LOG, KDebug::KDBG1) << table.message;

        KSafeSqlQuery target(clusterConn->getDatabase(), true);
        target.prepare(QLatin1String(table.target));

        KSafeSqlQuery source(gui.database(), true);
        source.prepare(QLatin1String(table.source));
        source.execWithRetries(NCA_LOG, RETRIES);
        while (source.next()) {
            for (const Binding& b : table.bindings) {
                const QVariant value = b.kind == Text ? QVariant(source.value(b.field).toString())
                                                      : QVariant(source.value(b.field).toInt());
                target.bindValue(QLatin1String(b.placeholder), value, QSql::In);
            }
            target.execWithRetries(NCA_LOG, RETRIES);
            if (table.firstRowOnly)
                break;
        }
    }
}
