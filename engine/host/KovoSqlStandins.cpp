// The database interfaces the SQL monitor watches, backed by real databases
// so that rows, affected counts and error texts are real: PDO and SQLite3
// over SQLite files ("sqlite:<path>", "sqlite::memory:"), PDO "mysql:" and
// mysqli/mysql over a MariaDB or MySQL server. A call works on a real
// connection; a call the request scripts ("returns"), or one with no real
// connection to work on (a method of an object no constructor connected, a
// connect without arguments), keeps the scripted behaviour of the other
// stand-ins.
//
// PDO, mysqli and mysql give every column as text (null stays null), as the
// engine's drivers of this engine version do; SQLite3 gives integers and
// floats. PDO works in its silent error mode (false and errorInfo), except
// its constructor, which throws PDOException. bindParam and bind_param take
// the value the variable holds when they are called.

#include "KovoHost.h"
#include "KovoStandins.h"

#include "kovo_internal.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlField>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <memory>
#include <string.h>

namespace {

// Source of unique Qt connection names: connect() takes the next number for each link. Qt keys its
// connections by name, and addDatabase with a name already in use would replace the earlier
// connection under a Link that still uses it.
QAtomicInt g_connections;

// The rows of a query, read whole when it ran.
struct Rows {
    // Column names by position; fetchRow looks up the name of value i here, so this list and each
    // row must have the same length and order.
    QStringList columns;
    QList<QVariantList> rows;
    // Index of the next row to fetch. It belongs to the shared Rows and not to the object that
    // reads it, so a statement and a result made from it move the same cursor.
    int pos = 0;
};

// One open connection plus the outcome of the last statement run on it. It is held through
// shared_ptr by the connection object and by the statements made from it, so it closes when the
// last of them lets go.
struct Link {
    QString name; // of the Qt connection
    bool mysql = false;
    // -1 means no count: nothing has run yet, or the last statement failed. Some readers turn it
    // into 0 (rowCount, changes), others pass it on as it is.
    qint64 affected = -1;
    // Written after a successful statement that returns no rows; a SELECT or a failure leaves the
    // earlier value in place.
    qint64 insertId = 0;
    QString error;
    // Zero means no error, and SQLite3::lastErrorMsg relies on that. The longer name also keeps
    // clear of the errno macro.
    int errnoCode = 0;
    QByteArray sqlstate = "00000";

    // Closes the connection and takes its name out of Qt's registry. It also runs for a link whose
    // open() failed, because connect() sets the name before it tries to open.
    ~Link()
    {
        if (!name.isEmpty()) {
            {
                // The handle lives in an inner block so that it is destroyed before
                // removeDatabase; Qt warns that a connection is still in use when a QSqlDatabase
                // copy outlives that call.
                QSqlDatabase db = QSqlDatabase::database(name, false);
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
        }
    }
    // Looks the handle up by name for each use instead of storing it, since a stored copy would
    // still exist when the destructor removes the connection. The false stops Qt from opening a
    // closed connection as a side effect.
    QSqlDatabase db() const { return QSqlDatabase::database(name, false); }
};

// A statement's text, its bound values and the outcome of its last run. Bound values stay after a
// run, so executing again without new values repeats the old ones.
struct Statement {
    // Keeps the connection open while the statement exists, even after the script has closed the
    // object it came from.
    std::shared_ptr<Link> link;
    QString sql;
    // Makes run() prepare the text even when nothing is bound. Without it and without bound values
    // the text is executed directly.
    bool prepared = false;
    // Keys are kept as the script wrote them, with or without the leading colon; run() adds the
    // colon where it is missing.
    QMap<QString, QVariant> named;
    // Keys count from 0, as QSqlQuery::bindValue does. The 1-based positions of bindValue calls
    // are converted in bind().
    QMap<int, QVariant> positional;
    qint64 affected = -1;
    // Null until a run returns rows, and again after a failure, a statement without rows, or a
    // reset. A SELECT that finds nothing gives a Rows with no entries instead, which is how
    // callers tell the two apart.
    std::shared_ptr<Rows> rows;
    QString error;
    int errnoCode = 0;
    QByteArray sqlstate = "00000";
};

// What an object or resource of these classes holds.
struct Native {
    // Set for connections and statements. close() empties it while the Native itself stays, so
    // later calls on the closed object fail their n->link test and take the scripted path.
    std::shared_ptr<Link> link;
    // Set for statement objects, together with link; mysqli_stmt::prepare uses link after testing
    // just this field.
    std::shared_ptr<Statement> stmt;
    // Set for result objects and mysql result resources, which hold no link: their rows stay
    // readable after the connection has closed.
    std::shared_ptr<Rows> rows;
};

// Native state by object address, which owns the Native objects. An entry must go when its object
// does, because the engine may give the same address to a new object. The mysql resources are not
// in here; they carry their Native in res->ptr.
QHash<const kovo_object *, Native *> g_natives;
// A copy of the standard handlers with free_obj replaced, filled in by sqlStartup. attach() gives
// it to objects that hold native state; others keep the handlers they were created with.
kovo_object_handlers g_handlers;
// Resource type ids, -1 until sqlStartup registers them. mysqlLink and mysqlResult pass them along
// when they fetch, so that a link is told from a result.
int g_mysqlLinkType = -1;
int g_mysqlResultType = -1;
// An uncounted pointer: it does not keep the resource alive, so mysqlLinkDtor has to clear it when
// that resource goes.
kovo_resource *g_lastMysqlLink = nullptr; // mysql_* calls without a link use the last one opened, while it lives

// Filled by sqlStartup and used both to create objects and to check the class in the procedural
// functions. The ON_FIRST macro builds these names from the class name, hence g_mysqli_stmt with
// its underscores.
kovo_class_entry *g_pdo, *g_pdoStatement, *g_pdoException, *g_sqlite3, *g_sqlite3Stmt, *g_sqlite3Result,
    *g_mysqli, *g_mysqli_stmt, *g_mysqli_result;

// The free_obj handler of attached objects: drops the native state, then lets the standard handler
// finish. If the entry is already gone, as after kovo_standin_sql_request_end, take() gives null
// and the delete does nothing.
void freeNativeObject(kovo_object *o)
{
    delete g_natives.take(o);
    kovo_std_object_handlers.free_obj(o);
}

// The state of an object, or null for a null pointer, a value that is no object, or an object
// nothing was attached to. Callers can therefore pass self() or arg() straight in and test the
// result once.
Native *native(const kval *object)
{
    if (!object || !KV_IS_OBJECT(object)) {
        return nullptr;
    }
    return g_natives.value(KV_OBJ(object));
}

// Returns the object's state, creating it on the first call. A second call gives the same Native,
// so connecting again replaces the link and keeps the entry. The object must be a valid one; there
// is no null test here.
Native *attach(kval *object)
{
    kovo_object *o = KV_OBJ(object);
    Native *n = g_natives.value(o);
    if (!n) {
        n = new Native;
        g_natives.insert(o, n);
        // Without this switch freeNativeObject would not run for the object, and its entry would
        // outlive it.
        o->handlers = &g_handlers;
    }
    return n;
}

// Creates an object of a class and moves ready-made state into it. The constructor method of the
// class is not called here, so init must already hold what its methods test for.
void newObject(kval *out, kovo_class_entry *ce, Native init)
{
    kovo_object_init_ex(out, ce);
    *attach(out) = std::move(init);
}

// Argument n, counted from 1, with a reference followed to its value; null when the call passed
// fewer. Most methods use that null as the sign to go to the scripted path.
kval *arg(kovo_execute_data *ex, uint32_t n)
{
    return n <= KOVO_CALL_NUM_ARGS(ex) ? kovo_val_deref(KOVO_CALL_ARG(ex, n)) : nullptr;
}

// The value converted to a string and copied out. A missing, null or undefined value gives empty
// bytes, which lets optional arguments such as a password be read without a test.
QByteArray bytes(const kval *v)
{
    if (!v || KV_IS_NULL(v) || KV_IS_UNDEF(v)) {
        return QByteArray();
    }
    kovo_string *s = kovo_val_get_string(const_cast<kval *>(v));
    // Copied before the release below, since the string may be a temporary made by the conversion.
    QByteArray b(s->val, int(s->len));
    kovo_string_release(s);
    return b;
}

QString text(const kval *v)
{
    return QString::fromUtf8(bytes(v));
}

// Converts a script value for binding. Booleans become 1 and 0; null, arrays, objects and other
// types become a null QVariant and are bound as SQL NULL. The value must already be dereferenced,
// or a reference would also end up as NULL.
QVariant variant(const kval *v)
{
    switch (KV_TYPE(v)) {
    case KOVO_IS_LONG: return QVariant(qlonglong(KV_LVAL(v)));
    case KOVO_IS_DOUBLE: return QVariant(KV_DVAL(v));
    case KOVO_IS_TRUE: return QVariant(1);
    case KOVO_IS_FALSE: return QVariant(0);
    case KOVO_IS_STRING: return QVariant(QString::fromUtf8(KV_STRVAL(v), int(KV_STRLEN(v))));
    default: return QVariant();
    }
}

// The way back from a column to a script value. With asText, 42 becomes "42"; without it, integers
// and doubles keep their type and the rest is still text. Null is tested first, so it stays null
// in both modes.
void setValue(kval *out, const QVariant& v, bool asText)
{
    if (v.isNull()) {
        KVAL_NULL(out);
    } else if (!asText && (v.type() == QVariant::LongLong || v.type() == QVariant::Int)) {
        KVAL_LONG(out, kovo_long(v.toLongLong()));
    } else if (!asText && v.type() == QVariant::Double) {
        KVAL_DOUBLE(out, v.toDouble());
    } else {
        // Byte arrays are passed on unchanged, because a trip through QString would damage binary
        // data that is not valid text.
        const QByteArray b = v.type() == QVariant::ByteArray ? v.toByteArray() : v.toString().toUtf8();
        KVAL_STRINGL(out, b.constData(), size_t(b.size()));
    }
}

// PDO's SQLSTATE for the common driver errors (HY000 for the rest).
QByteArray sqlstateOf(bool mysql, int code)
{
    if (mysql) {
        switch (code) {
        case 1146: return "42S02";
        case 1054: return "42S22";
        case 1064: return "42000";
        case 1062: return "23000";
        case 1045: return "28000";
        default: return "HY000";
        }
    }
    return code == 19 ? "23000" : "HY000";
}

// Opens a connection; the error text of a failure goes to `error`.
std::shared_ptr<Link> connect(bool mysql, const QString& database, const QString& host, int port, const QString& socket,
                              const QString& user, const QString& password, QString *error, int *errnoCode)
{
    // Created before the QSqlDatabase below, so on a failed open the local handle is destroyed
    // first and the Link destructor can then remove the connection name.
    auto link = std::make_shared<Link>();
    link->mysql = mysql;
    // Relaxed order is enough: the numbers have to differ, but they order no other memory.
    link->name = QStringLiteral("kovohost_sql_%1").arg(g_connections.fetchAndAddRelaxed(1));
    QSqlDatabase db = QSqlDatabase::addDatabase(mysql ? QStringLiteral("QMYSQL") : QStringLiteral("QSQLITE"), link->name);
    db.setDatabaseName(database);
    if (mysql) {
        // A socket takes the place of host and port: when one is given, the other two are ignored.
        if (!socket.isEmpty()) {
            db.setConnectOptions(QStringLiteral("UNIX_SOCKET=%1").arg(socket));
        } else {
            db.setHostName(host.isEmpty() ? QStringLiteral("localhost") : host);
            // Port 0, which stands for a missing or unreadable number in the callers, leaves the
            // driver's default.
            if (port > 0) {
                db.setPort(port);
            }
        }
        db.setUserName(user);
        db.setPassword(password);
    }
    // The driver's own text is preferred, because text() adds Qt's wording around it; text() is
    // the fallback when the driver gives none. The error outputs are written on failure and left
    // alone on success.
    if (!db.open()) {
        *error = db.lastError().databaseText().isEmpty() ? db.lastError().text() : db.lastError().databaseText();
        *errnoCode = db.lastError().nativeErrorCode().toInt();
        return nullptr;
    }
    return link;
}

// Runs a statement on a link with its bound values; rows or the affected
// count, or the error, land in `stmt`.
bool run(Statement& stmt)
{
    Link& link = *stmt.link;
    QSqlQuery q(link.db());
    // Must be set before the query is executed. Rows are read once from start to end, so the
    // driver need not keep them for moving backwards.
    q.setForwardOnly(true);
    bool ok;
    // Bound values need the prepared path whether or not the flag is set. PDO::query and runOnLink
    // come with neither and execute the text directly.
    if (stmt.prepared || !stmt.named.isEmpty() || !stmt.positional.isEmpty()) {
        ok = q.prepare(stmt.sql);
        if (ok) {
            for (auto it = stmt.positional.begin(); it != stmt.positional.end(); ++it) {
                q.bindValue(it.key(), it.value());
            }
            for (auto it = stmt.named.begin(); it != stmt.named.end(); ++it) {
                // Qt expects the placeholder with its colon: "id" is bound as ":id", and ":id" is
                // left as it is.
                q.bindValue(it.key().startsWith(QLatin1Char(':')) ? it.key() : QLatin1Char(':') + it.key(), it.value());
            }
            ok = q.exec();
        }
    } else {
        ok = q.exec(stmt.sql);
    }
    // The old rows go even when this run fails, so a fetch after a failure cannot return rows of
    // the run before. Results that share the old Rows keep them.
    stmt.rows.reset();
    if (!ok) {
        const QSqlError e = q.lastError();
        stmt.error = e.databaseText().isEmpty() ? e.text() : e.databaseText();
        stmt.errnoCode = e.nativeErrorCode().toInt();
        stmt.sqlstate = sqlstateOf(link.mysql, stmt.errnoCode);
        stmt.affected = -1;
    } else {
        // A success wipes the earlier error; otherwise errorInfo and errno would go on reporting
        // it.
        stmt.error.clear();
        stmt.errnoCode = 0;
        stmt.sqlstate = "00000";
        // A statement that can return rows gets a Rows even if it finds none. Reading them all now
        // lets q end with this function, so no open cursor depends on how long the script keeps
        // the result.
        if (q.isSelect()) {
            auto rows = std::make_shared<Rows>();
            const QSqlRecord record = q.record();
            for (int i = 0; i < record.count(); i++) {
                rows->columns << record.fieldName(i);
            }
            while (q.next()) {
                QVariantList row;
                for (int i = 0; i < record.count(); i++) {
                    row << q.value(i);
                }
                rows->rows << row;
            }
            stmt.rows = rows;
            // For rows, the count is the number read: a SELECT that finds three rows gives 3 to
            // rowCount.
            stmt.affected = rows->rows.size();
        } else {
            stmt.affected = q.numRowsAffected();
            link.insertId = q.lastInsertId().toLongLong();
        }
    }
    // Copied after success and failure alike. PDO::query depends on it: it releases its statement
    // on failure, and the error then survives on the link alone.
    link.affected = stmt.affected;
    link.error = stmt.error;
    link.errnoCode = stmt.errnoCode;
    link.sqlstate = stmt.sqlstate;
    return ok;
}

// Runs plain text once, with a temporary statement. The error and counts remain on the link; the
// rows go to the caller if asked for, and are null after a failure or a statement without rows.
bool runOnLink(const std::shared_ptr<Link>& link, const QString& sql, std::shared_ptr<Rows> *rows = nullptr)
{
    Statement stmt;
    stmt.link = link;
    stmt.sql = sql;
    bool ok = run(stmt);
    if (rows) {
        *rows = stmt.rows;
    }
    return ok;
}

// One fetched row as an array: by column name, by position, or both.
enum { FetchAssoc = 1, FetchNum = 2, FetchBoth = 3 };
// Writes the row at the cursor to out and moves on. It returns false, leaving out untouched, when
// rows is null or used up; the caller then supplies its own end value, which is false, null or an
// empty array depending on the interface.
bool fetchRow(Rows *rows, int mode, bool asText, kval *out)
{
    if (!rows || rows->pos >= rows->rows.size()) {
        return false;
    }
    const QVariantList& row = rows->rows.at(rows->pos++);
    kovo_array_init(out);
    for (int i = 0; i < row.size(); i++) {
        kval v;
        if (mode & FetchAssoc) {
            setValue(&v, row.at(i), asText);
            const QByteArray name = rows->columns.at(i).toUtf8();
            kovo_add_assoc_kval_ex(out, name.constData(), size_t(name.size()), &v);
        }
        if (mode & FetchNum) {
            // Made a second time instead of reusing v, so that the named and the numbered entry do
            // not hold the same value.
            setValue(&v, row.at(i), asText);
            kovo_add_index_kval(out, kovo_ulong(i), &v);
        }
    }
    return true;
}

// Scripted when the request names the call in "returns".
bool scriptedByRequest()
{
    const KovoHostRequest *r = KovoHost::instance() ? KovoHost::instance()->currentRequest() : nullptr;
    if (!r) {
        return false;
    }
    const char *space = "";
    const char *cls = get_active_class_name(&space);
    // Class, separator and function name are joined to the key that "returns" uses. The map is
    // searched entry by entry because a lookup by key would miss a different letter case.
    const QString key = QString::fromUtf8(cls) + QString::fromUtf8(space) + QString::fromUtf8(get_active_function_name());
    for (auto it = r->returns.begin(); it != r->returns.end(); ++it) {
        if (it.key().compare(key, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// Placed at the top of a handler: it either answers by script and returns from the enclosing
// function, or falls through to the real work. It needs variables named execute_data and
// return_value in scope. After it, what cond tested may be used without another check.
#define SCRIPTED_UNLESS(cond) \
    do { \
        if (scriptedByRequest() || !(cond)) { \
            kovo_standin_scripted(execute_data, return_value); \
            return; \
        } \
    } while (0)

// The object a method was called on, or null for a plain function call; native() and
// SCRIPTED_UNLESS accept that null.
kval *self(kovo_execute_data *ex)
{
    return KV_IS_OBJECT(&ex->This) ? &ex->This : nullptr;
}

// The properties the engine's mysqli objects show.
void updateLinkProperties(kval *object, const Link& link)
{
    kovo_update_property_long(nullptr, object, "affected_rows", 13, kovo_long(link.affected));
    kovo_update_property_long(nullptr, object, "insert_id", 9, kovo_long(link.insertId));
    kovo_update_property_long(nullptr, object, "errno", 5, link.errnoCode);
    const QByteArray e = link.error.toUtf8();
    kovo_update_property_stringl(nullptr, object, "error", 5, e.constData(), size_t(e.size()));
    kovo_update_property_stringl(nullptr, object, "sqlstate", 8, link.sqlstate.constData(), size_t(link.sqlstate.size()));
}

// Same scheme for a statement object. num_rows is 0 both for an empty result and for a statement
// that returns none.
void updateStmtProperties(kval *object, const Statement& stmt)
{
    kovo_update_property_long(nullptr, object, "affected_rows", 13, kovo_long(stmt.affected));
    kovo_update_property_long(nullptr, object, "num_rows", 8, stmt.rows ? kovo_long(stmt.rows->rows.size()) : 0);
    kovo_update_property_long(nullptr, object, "errno", 5, stmt.errnoCode);
    const QByteArray e = stmt.error.toUtf8();
    kovo_update_property_stringl(nullptr, object, "error", 5, e.constData(), size_t(e.size()));
}

// Wraps rows in a mysqli_result without copying them. rows must not be null, since its counts are
// read here; both callers test that first.
void newMysqliResult(kval *out, const std::shared_ptr<Rows>& rows)
{
    Native n;
    n.rows = rows;
    newObject(out, g_mysqli_result, std::move(n));
    kovo_update_property_long(nullptr, out, "num_rows", 8, kovo_long(rows->rows.size()));
    kovo_update_property_long(nullptr, out, "field_count", 11, kovo_long(rows->columns.size()));
}

/* ---- PDO ---- */

// "sqlite:<path>" or "mysql:host=..;port=..;dbname=..;unix_socket=.."
KIF_METHOD(PDO, __construct)
{
    // No arguments means the scripted path, and the object is then left without native state, so
    // its later calls are scripted too.
    kval *dsnArg = arg(execute_data, 1);
    SCRIPTED_UNLESS(dsnArg && self(execute_data));
    const QString dsn = text(dsnArg);
    // Only the first colon splits: "sqlite::memory:" gives driver "sqlite" and rest ":memory:".
    // Without a colon the index is -1, and the colon > 0 tests below lead to the driver exception.
    const int colon = dsn.indexOf(QLatin1Char(':'));
    const QString driver = dsn.left(colon);
    const QString rest = dsn.mid(colon + 1);
    QString error;
    int code = 0;
    std::shared_ptr<Link> link;
    if (colon > 0 && driver == QLatin1String("sqlite")) {
        link = connect(false, rest, QString(), 0, QString(), QString(), QString(), &error, &code);
    } else if (colon > 0 && driver == QLatin1String("mysql")) {
        QHash<QString, QString> parts;
        for (const QString& p : rest.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // The value is everything after the first '=', so one that contains '=' itself stays
            // whole. Names and order of the parts are free; a part that is missing reads as empty,
            // and a missing port as 0.
            parts.insert(p.section(QLatin1Char('='), 0, 0).trimmed(), p.section(QLatin1Char('='), 1));
        }
        link = connect(true, parts.value(QStringLiteral("dbname")), parts.value(QStringLiteral("host")),
                       parts.value(QStringLiteral("port")).toInt(), parts.value(QStringLiteral("unix_socket")),
                       text(arg(execute_data, 2)), text(arg(execute_data, 3)), &error, &code);
    } else {
        // Both failures throw before attach(), so an object whose constructor failed has no native
        // state.
        kovo_throw_exception(g_pdoException, "could not find driver", 0);
        return;
    }
    if (!link) {
        QByteArray message = "SQLSTATE[HY000] [" + QByteArray::number(code) + "] " + error.toUtf8();
        kovo_throw_exception(g_pdoException, message.constData(), code);
        return;
    }
    attach(self(execute_data))->link = link;
}

// PDO::errorInfo and PDOStatement::errorInfo: [SQLSTATE, driver code, driver text].
void errorInfo(kval *rv, const QByteArray& sqlstate, int code, const QString& error)
{
    kovo_array_init(rv);
    kovo_add_next_index_stringl(rv, sqlstate.constData(), size_t(sqlstate.size()));
    if (sqlstate == "00000") {
        kovo_add_next_index_null(rv);
        kovo_add_next_index_null(rv);
        return;
    }
    kovo_add_next_index_long(rv, code);
    const QByteArray e = error.toUtf8();
    kovo_add_next_index_stringl(rv, e.constData(), size_t(e.size()));
}

// Builds the statement object but does not run it. prepare leaves that to execute, while query
// runs it at once.
void newPdoStatement(kval *out, const std::shared_ptr<Link>& link, const QString& sql, bool prepared)
{
    Native n;
    n.link = link;
    n.stmt = std::make_shared<Statement>();
    n.stmt->link = link;
    n.stmt->sql = sql;
    n.stmt->prepared = prepared;
    newObject(out, g_pdoStatement, std::move(n));
    const QByteArray q = sql.toUtf8();
    kovo_update_property_stringl(nullptr, out, "queryString", 11, q.constData(), size_t(q.size()));
}

KIF_METHOD(PDO, prepare)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    // The text is not compiled here, unlike in SQLite3::prepare and mysqli::prepare; a mistake in
    // it shows up when execute runs it.
    newPdoStatement(return_value, n->link, text(arg(execute_data, 1)), true);
}

KIF_METHOD(PDO, query)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    // Built in a local value so that a failed run can release it and return false; return_value
    // receives the object only after success.
    kval stmt;
    newPdoStatement(&stmt, n->link, text(arg(execute_data, 1)), false);
    if (!run(*native(&stmt)->stmt)) {
        kovo_val_release(&stmt);
        RETURN_FALSE;
    }
    *return_value = stmt;
}

KIF_METHOD(PDO, exec)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    // A temporary Statement is used directly, as no object is needed and the affected count is
    // read from it.
    Statement stmt;
    stmt.link = n->link;
    stmt.sql = text(arg(execute_data, 1));
    if (!run(stmt)) {
        RETURN_FALSE;
    }
    RETURN_LONG(kovo_long(stmt.affected));
}

// which is 0 for begin, 1 for commit and any other value for rollback. It goes through Qt's
// transaction calls and not through run(), so the counts on the link do not change.
void transaction(kovo_execute_data *execute_data, kval *return_value, int which)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    QSqlDatabase db = n->link->db();
    bool ok = which == 0 ? db.transaction() : which == 1 ? db.commit() : db.rollback();
    if (!ok) {
        n->link->error = db.lastError().databaseText();
    }
    RETURN_BOOL(ok);
}

KIF_METHOD(PDO, beginTransaction) { transaction(execute_data, return_value, 0); }
KIF_METHOD(PDO, commit) { transaction(execute_data, return_value, 1); }
KIF_METHOD(PDO, rollBack) { transaction(execute_data, return_value, 2); }

KIF_METHOD(PDO, errorInfo)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    // Reports the last run on the connection, including those of its prepared statements, because
    // run() mirrors their outcome onto the link.
    errorInfo(return_value, n->link->sqlstate, n->link->errnoCode, n->link->error);
}

KIF_METHOD(PDO, errorCode)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    RETURN_STRINGL(n->link->sqlstate.constData(), size_t(n->link->sqlstate.size()));
}

KIF_METHOD(PDO, lastInsertId)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    // Returned as text, so before any insert the script sees "0".
    const QByteArray id = QByteArray::number(n->link->insertId);
    RETURN_STRINGL(id.constData(), size_t(id.size()));
}

// User functions of SQLite: accepted, never called by these stand-ins.
KIF_FUNCTION(sql_accept_callback)
{
    SCRIPTED_UNLESS(native(self(execute_data)));
    RETURN_TRUE;
}

// Binds a value by position (1-based) or by name.
bool bind(Statement& stmt, kval *key, kval *value)
{
    if (!key || !value) {
        return false;
    }
    if (KV_IS_LONG(key)) {
        // Script positions start at 1 and Qt's at 0: bindValue(1, "a") is stored under key 0.
        stmt.positional.insert(int(KV_LVAL(key)) - 1, variant(value));
    } else {
        stmt.named.insert(text(key), variant(value));
    }
    return true;
}

KIF_METHOD(PDOStatement, bindValue)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    RETURN_BOOL(bind(*n->stmt, arg(execute_data, 1), arg(execute_data, 2)));
}

KIF_METHOD(PDOStatement, execute)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    kval *params = arg(execute_data, 1);
    // Array values are added to those bound earlier, replacing equal keys and leaving the rest.
    if (params && KV_IS_ARRAY(params)) {
        kovo_ulong h;
        kovo_string *key;
        kval *v;
        KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(params), h, key, v) {
            if (key) {
                n->stmt->named.insert(QString::fromUtf8(key->val, int(key->len)), variant(kovo_val_deref(v)));
            } else {
                // No minus one here, unlike in bind(): list arrays already count from 0, so
                // execute([5, "a"]) stores 5 under 0 and "a" under 1.
                n->stmt->positional.insert(int(h), variant(kovo_val_deref(v)));
            }
        } KOVO_HASH_FOREACH_END();
    }
    RETURN_BOOL(run(*n->stmt));
}

KIF_METHOD(PDOStatement, rowCount)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    // The -1 of a failed or not yet executed statement is reported as 0.
    RETURN_LONG(n->stmt->affected < 0 ? 0 : kovo_long(n->stmt->affected));
}

// PDO::FETCH_ASSOC 2, FETCH_NUM 3, FETCH_BOTH 4 (the default).
int pdoMode(kval *mode)
{
    switch (mode ? KV_LVAL(mode) : 4) {
    case 2: return FetchAssoc;
    case 3: return FetchNum;
    default: return FetchBoth;
    }
}

KIF_METHOD(PDOStatement, fetch)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    // A statement that was not executed, has been closed or returns no rows has null rows;
    // fetchRow reports that as the end, so the script gets false.
    if (!fetchRow(n->stmt->rows.get(), pdoMode(arg(execute_data, 1)), true, return_value)) {
        RETURN_FALSE;
    }
}

KIF_METHOD(PDOStatement, fetchAll)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    kovo_array_init(return_value);
    kval row;
    // Starts at the cursor, not at the first row: after one fetch() on three rows, this returns
    // the other two. With nothing left the result is an empty array.
    while (fetchRow(n->stmt->rows.get(), pdoMode(arg(execute_data, 1)), true, &row)) {
        kovo_add_next_index_kval(return_value, &row);
    }
}

KIF_METHOD(PDOStatement, errorInfo)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    errorInfo(return_value, n->stmt->sqlstate, n->stmt->errnoCode, n->stmt->error);
}

KIF_METHOD(PDOStatement, closeCursor)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    // Drops the rows but keeps the text, bound values and counts, so the statement can be executed
    // again.
    n->stmt->rows.reset();
    RETURN_TRUE;
}

/* ---- SQLite3 ---- */

KIF_METHOD(SQLite3, __construct)
{
    // The SQLite3 method table also lists this handler under the class name. A failed open throws
    // the engine's base exception here, where PDO throws its own class.
    kval *file = arg(execute_data, 1);
    SCRIPTED_UNLESS(file && self(execute_data));
    QString error;
    int code = 0;
    std::shared_ptr<Link> link = connect(false, text(file), QString(), 0, QString(), QString(), QString(), &error, &code);
    if (!link) {
        QByteArray message = "Unable to open database: " + error.toUtf8();
        kovo_throw_exception(kovo_ce_exception, message.constData(), 0);
        return;
    }
    attach(self(execute_data))->link = link;
}

// Null rows, as from an INSERT, become an empty Rows: fetchArray then returns false and numColumns
// 0, where a null would send both to the scripted path.
void newSqlite3Result(kval *out, const std::shared_ptr<Rows>& rows)
{
    Native n;
    n.rows = rows ? rows : std::make_shared<Rows>();
    newObject(out, g_sqlite3Result, std::move(n));
}

KIF_METHOD(SQLite3, query)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    std::shared_ptr<Rows> rows;
    if (!runOnLink(n->link, text(arg(execute_data, 1)), &rows)) {
        // The code and text come from the link, where run() left them; the temporary statement of
        // runOnLink no longer exists.
        kovo_error(E_WARNING, "SQLite3::query(): Unable to prepare statement: %d, %s", n->link->errnoCode,
                   n->link->error.toUtf8().constData());
        RETURN_FALSE;
    }
    newSqlite3Result(return_value, rows);
}

KIF_METHOD(SQLite3, querySingle)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    std::shared_ptr<Rows> rows;
    if (!runOnLink(n->link, text(arg(execute_data, 1)), &rows)) {
        RETURN_FALSE;
    }
    // With a true second argument the first row comes back as an array by column name, or as an
    // empty array if there is none. Otherwise the first column of the first row is returned, or
    // null without a row.
    kval *entire = arg(execute_data, 2);
    if (entire && kovo_val_is_true(entire)) {
        if (!fetchRow(rows.get(), FetchAssoc, false, return_value)) {
            kovo_array_init(return_value);
        }
        return;
    }
    if (!rows || rows->rows.isEmpty() || rows->columns.isEmpty()) {
        RETURN_NULL();
    }
    setValue(return_value, rows->rows.first().first(), false);
}

KIF_METHOD(SQLite3, exec)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    if (!runOnLink(n->link, text(arg(execute_data, 1)))) {
        kovo_error(E_WARNING, "SQLite3::exec(): %s", n->link->error.toUtf8().constData());
        RETURN_FALSE;
    }
    RETURN_TRUE;
}

KIF_METHOD(SQLite3, prepare)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    Native s;
    s.link = n->link;
    s.stmt = std::make_shared<Statement>();
    s.stmt->link = n->link;
    s.stmt->sql = text(arg(execute_data, 1));
    s.stmt->prepared = true;
    // The statement must compile now, as the engine's does.
    QSqlQuery probe(n->link->db());
    // The probe is a check and nothing more: it is dropped at the end of the method, and run()
    // prepares the text again for each execute.
    if (!probe.prepare(s.stmt->sql)) {
        // Stored by hand because run() was not involved; lastErrorMsg and lastErrorCode read the
        // failure from the link.
        n->link->error = probe.lastError().databaseText();
        n->link->errnoCode = probe.lastError().nativeErrorCode().toInt();
        kovo_error(E_WARNING, "SQLite3::prepare(): Unable to prepare statement: %d, %s", n->link->errnoCode,
                   n->link->error.toUtf8().constData());
        RETURN_FALSE;
    }
    newObject(return_value, g_sqlite3Stmt, std::move(s));
}

KIF_METHOD(SQLite3, lastErrorMsg)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    // The code, not the text, decides whether there was an error.
    const QByteArray e = n->link->errnoCode ? n->link->error.toUtf8() : QByteArray("not an error");
    RETURN_STRINGL(e.constData(), size_t(e.size()));
}

KIF_METHOD(SQLite3, lastErrorCode)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    RETURN_LONG(n->link->errnoCode);
}

KIF_METHOD(SQLite3, changes)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    RETURN_LONG(n->link->affected < 0 ? 0 : kovo_long(n->link->affected));
}

KIF_METHOD(SQLite3, close)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    // Gives up this object's share of the link. Statements prepared from it hold their own, so the
    // connection closes once they are gone as well; later calls on this object take the scripted
    // path.
    n->link.reset();
    RETURN_TRUE;
}

KIF_METHOD(SQLite3Stmt, bindValue)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    RETURN_BOOL(bind(*n->stmt, arg(execute_data, 1), arg(execute_data, 2)));
}

KIF_METHOD(SQLite3Stmt, execute)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    if (!run(*n->stmt)) {
        kovo_error(E_WARNING, "SQLite3Stmt::execute(): Unable to execute statement: %s", n->stmt->error.toUtf8().constData());
        RETURN_FALSE;
    }
    // The result shares the statement's rows. A later execute gives the statement a new Rows, so
    // results handed out before keep their own data.
    newSqlite3Result(return_value, n->stmt->rows);
}

KIF_METHOD(SQLite3Stmt, reset)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    // Frees the statement's share of the rows; a result already returned still holds them. Bound
    // values stay until clear() is called.
    n->stmt->rows.reset();
    RETURN_TRUE;
}

KIF_METHOD(SQLite3Stmt, clear)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    // Forgets the bound values and keeps the text and the prepared flag.
    n->stmt->named.clear();
    n->stmt->positional.clear();
    RETURN_TRUE;
}

// SQLITE3_ASSOC 1, SQLITE3_NUM 2, SQLITE3_BOTH 3 (the default).
KIF_METHOD(SQLite3Result, fetchArray)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->rows);
    kval *mode = arg(execute_data, 1);
    // These constants have the same values as the fetch bits, so no table like pdoMode is needed;
    // the mask drops any higher bits. Values keep their integer or float type here because asText
    // is false.
    if (!fetchRow(n->rows.get(), mode ? int(KV_LVAL(mode)) & FetchBoth : FetchBoth, false, return_value)) {
        RETURN_FALSE;
    }
}

KIF_METHOD(SQLite3Result, numColumns)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->rows);
    RETURN_LONG(n->rows->columns.size());
}

/* ---- mysqli ---- */

// (host, user, password, database, port, socket) from the arguments starting at `first`.
std::shared_ptr<Link> mysqlConnect(kovo_execute_data *ex, uint32_t first, QString *error, int *code)
{
    return connect(true, text(arg(ex, first + 3)), text(arg(ex, first)), int(arg(ex, first + 4) ? kovo_val_get_long(arg(ex, first + 4)) : 0),
                   text(arg(ex, first + 5)), text(arg(ex, first + 1)), text(arg(ex, first + 2)), error, code);
}

// Connects `object` (a mysqli); false with the connection error on its properties.
bool connectMysqli(kovo_execute_data *execute_data, kval *object, uint32_t first)
{
    QString error;
    int code = 0;
    std::shared_ptr<Link> link = mysqlConnect(execute_data, first, &error, &code);
    if (!link) {
        const QByteArray e = error.toUtf8();
        kovo_update_property_stringl(nullptr, object, "connect_error", 13, e.constData(), size_t(e.size()));
        kovo_update_property_long(nullptr, object, "connect_errno", 13, code);
        kovo_error(E_WARNING, "mysqli::real_connect(): (HY000/%d): %s", code, e.constData());
        return false;
    }
    attach(object)->link = link;
    kovo_update_property(nullptr, object, "connect_error", 13, &EG(uninitialized_kval));
    kovo_update_property_long(nullptr, object, "connect_errno", 13, 0);
    // Run once at connect time so that the properties show the state of the fresh link: errno 0
    // and affected_rows -1.
    updateLinkProperties(object, *link);
    return true;
}

KIF_METHOD(mysqli, __construct)
{
    SCRIPTED_UNLESS(self(execute_data) && KOVO_NUM_ARGS() > 0);
    // A constructor has no result to return, so a failure is seen through the warning and the
    // connect_error and connect_errno properties.
    connectMysqli(execute_data, self(execute_data), 1);
}

KIF_METHOD(mysqli, real_connect)
{
    SCRIPTED_UNLESS(self(execute_data) && KOVO_NUM_ARGS() > 0);
    RETURN_BOOL(connectMysqli(execute_data, self(execute_data), 1));
}

// The query of a link: a result for rows, true otherwise, false on failure.
void mysqliQuery(kval *object, Native *n, const QString& sql, kval *return_value)
{
    std::shared_ptr<Rows> rows;
    bool ok = runOnLink(n->link, sql, &rows);
    updateLinkProperties(object, *n->link);
    if (!ok) {
        RETVAL_FALSE;
    } else if (rows) {
        newMysqliResult(return_value, rows);
    } else {
        RETVAL_TRUE;
    }
}

KIF_METHOD(mysqli, query)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    mysqliQuery(self(execute_data), n, text(arg(execute_data, 1)), return_value);
}

KIF_METHOD(mysqli, real_query)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    mysqliQuery(self(execute_data), n, text(arg(execute_data, 1)), return_value);
    // For a query with rows, the result object is released and true returned in its place; leaving
    // it would hand the script an object where it expects a boolean.
    if (KV_IS_OBJECT(return_value)) {
        kovo_val_release(return_value);
        RETVAL_TRUE;
    }
}

// Each statement in turn (the server protocol's multi-statements are off on
// this connection); false at the first that fails.
KIF_METHOD(mysqli, multi_query)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    for (const QString& sql : text(arg(execute_data, 1)).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // Skips pieces of blanks, such as the line break after the last semicolon, which would
        // otherwise be run as empty statements.
        if (sql.trimmed().isEmpty()) {
            continue;
        }
        // Rows are not asked for and are dropped. After a failure the statements already run stay
        // in effect, and the properties describe the one that failed.
        bool ok = runOnLink(n->link, sql);
        updateLinkProperties(self(execute_data), *n->link);
        if (!ok) {
            RETURN_FALSE;
        }
    }
    RETURN_TRUE;
}

// Empty text, as from stmt_init, leaves the statement unprepared until mysqli_stmt::prepare
// supplies its text.
void newMysqliStmt(kval *out, const std::shared_ptr<Link>& link, const QString& sql)
{
    Native s;
    s.link = link;
    s.stmt = std::make_shared<Statement>();
    s.stmt->link = link;
    s.stmt->sql = sql;
    s.stmt->prepared = !sql.isEmpty();
    newObject(out, g_mysqli_stmt, std::move(s));
}

KIF_METHOD(mysqli, prepare)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    // Compiles the text once so that a mistake is reported here and not at execute. The probe is
    // then dropped, and run() prepares again.
    QSqlQuery probe(n->link->db());
    if (!probe.prepare(text(arg(execute_data, 1)))) {
        n->link->error = probe.lastError().databaseText();
        n->link->errnoCode = probe.lastError().nativeErrorCode().toInt();
        updateLinkProperties(self(execute_data), *n->link);
        RETURN_FALSE;
    }
    newMysqliStmt(return_value, n->link, text(arg(execute_data, 1)));
}

KIF_METHOD(mysqli, stmt_init)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    newMysqliStmt(return_value, n->link, QString());
}

// Sends the command as ordinary SQL through runOnLink, so unlike PDO's transaction() it updates
// the link's error and counts, and the properties after it.
void mysqliTransaction(kovo_execute_data *execute_data, kval *return_value, const char *sql)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    bool ok = runOnLink(n->link, QString::fromLatin1(sql));
    updateLinkProperties(self(execute_data), *n->link);
    RETURN_BOOL(ok);
}

KIF_METHOD(mysqli, begin_transaction) { mysqliTransaction(execute_data, return_value, "START TRANSACTION"); }
KIF_METHOD(mysqli, commit) { mysqliTransaction(execute_data, return_value, "COMMIT"); }
KIF_METHOD(mysqli, rollback) { mysqliTransaction(execute_data, return_value, "ROLLBACK"); }

KIF_METHOD(mysqli, autocommit)
{
    kval *on = arg(execute_data, 1);
    mysqliTransaction(execute_data, return_value, on && kovo_val_is_true(on) ? "SET autocommit = 1" : "SET autocommit = 0");
}

KIF_METHOD(mysqli, close)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->link);
    // Statements made from this connection keep their own share of the link, so the server
    // connection ends when the last of them is gone.
    n->link.reset();
    RETURN_TRUE;
}

// bind_param("types", values...): the values as the variables hold them now.
bool bindParams(Statement& stmt, kovo_execute_data *ex, uint32_t first)
{
    kval *types = arg(ex, first);
    // The type string must have one letter per value: bind_param("is", 5, "a") has 3 arguments and
    // first = 1, so the length must be 3 - 1 = 2. The letters themselves are not used; variant()
    // goes by the type each value has.
    if (!types || !KV_IS_STRING(types) || KV_STRLEN(types) != KOVO_CALL_NUM_ARGS(ex) - first) {
        kovo_error(E_WARNING, "Number of elements in type definition string doesn't match number of bind variables");
        return false;
    }
    // Cleared so that values of an earlier, longer binding do not remain. This comes after the
    // length check, so a refused call leaves the old values in place.
    stmt.positional.clear();
    for (uint32_t i = first + 1; i <= KOVO_CALL_NUM_ARGS(ex); i++) {
        // The first value follows the type string: with first = 1, argument 2 goes to position 0
        // and argument 3 to position 1.
        stmt.positional.insert(int(i - first - 1), variant(arg(ex, i)));
    }
    return true;
}

KIF_METHOD(mysqli_stmt, __construct)
{
    kval *link = arg(execute_data, 1);
    Native *l = native(link);
    // The first argument must be a connected mysqli object; its link is shared with the new
    // statement.
    SCRIPTED_UNLESS(self(execute_data) && l && l->link);
    Native s;
    s.link = l->link;
    s.stmt = std::make_shared<Statement>();
    s.stmt->link = l->link;
    s.stmt->sql = text(arg(execute_data, 2));
    s.stmt->prepared = true;
    *attach(self(execute_data)) = s;
}

KIF_METHOD(mysqli_stmt, prepare)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt && arg(execute_data, 1));
    n->stmt->sql = text(arg(execute_data, 1));
    n->stmt->prepared = true;
    QSqlQuery probe(n->link->db());
    bool ok = probe.prepare(n->stmt->sql);
    // The outcome goes to the statement, not to the link, and a success clears an earlier error.
    // Values bound before stay bound.
    n->stmt->error = ok ? QString() : probe.lastError().databaseText();
    n->stmt->errnoCode = ok ? 0 : probe.lastError().nativeErrorCode().toInt();
    updateStmtProperties(self(execute_data), *n->stmt);
    RETURN_BOOL(ok);
}

KIF_METHOD(mysqli_stmt, bind_param)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    RETURN_BOOL(bindParams(*n->stmt, execute_data, 1));
}

KIF_METHOD(mysqli_stmt, execute)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    bool ok = run(*n->stmt);
    // Needed after both outcomes: mysqli_stmt_error, mysqli_stmt_affected_rows and
    // mysqli_stmt_num_rows read these properties.
    updateStmtProperties(self(execute_data), *n->stmt);
    RETURN_BOOL(ok);
}

KIF_METHOD(mysqli_stmt, reset)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    n->stmt->rows.reset();
    RETURN_TRUE;
}

KIF_METHOD(mysqli_stmt, free_result)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    n->stmt->rows.reset();
}

KIF_METHOD(mysqli_stmt, get_result)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->stmt);
    // Null rows mean that the statement has not run, failed, was reset or returns no rows. An
    // executed SELECT without matches passes this test and gives an empty result.
    if (!n->stmt->rows) {
        RETURN_FALSE;
    }
    // The rows are shared, not copied, so a second get_result after the same execute continues at
    // the cursor of the first.
    newMysqliResult(return_value, n->stmt->rows);
}

KIF_METHOD(mysqli_result, fetch_assoc)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->rows);
    if (!fetchRow(n->rows.get(), FetchAssoc, true, return_value)) {
        // mysqli ends a result with null, where PDO, SQLite3 and mysql_fetch_assoc end it with
        // false.
        RETURN_NULL();
    }
}

KIF_METHOD(mysqli_result, fetch_row)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->rows);
    if (!fetchRow(n->rows.get(), FetchNum, true, return_value)) {
        RETURN_NULL();
    }
}

KIF_METHOD(mysqli_result, free)
{
    Native *n = native(self(execute_data));
    SCRIPTED_UNLESS(n && n->rows);
    // Empties the list but keeps the Rows object, so a later fetch finds the end and returns null
    // instead of going to the scripted path.
    n->rows->rows.clear();
}

/* The procedural mysqli functions: the link (or statement, result) comes first. */

// Calls the method `m` on the first argument, the others as its arguments.
void onFirst(kovo_execute_data *execute_data, kval *return_value, void (*m)(KOVO_INTERNAL_FUNCTION_PARAMETERS),
             kovo_class_entry *ce)
{
    kval *object = arg(execute_data, 1);
    Native *n = native(object);
    // The class must match exactly; an object of a derived class takes the scripted path. This
    // also covers a call without arguments, where object is null.
    SCRIPTED_UNLESS(n && KV_OBJ(object)->ce == ce);
    // The method's frame is this one without its first argument.
    kval saved = execute_data->This;
    // Kept because num_args is lowered for the method, while the restoring loop needs the original
    // count.
    uint32_t argc = KOVO_CALL_NUM_ARGS(execute_data);
    kval first = *KOVO_CALL_ARG(execute_data, 1);
    kval receiver = *object;
    // With arguments (link, a, b) the slots become a, b, b, and num_args 2 hides the last one. The
    // method then finds its own first argument at position 1.
    for (uint32_t i = 1; i < argc; i++) {
        *KOVO_CALL_ARG(execute_data, i) = *KOVO_CALL_ARG(execute_data, i + 1);
    }
    execute_data->num_args = argc - 1;
    execute_data->This = receiver;
    m(execute_data, return_value);
    // The frame must look as it did before, since the engine still owns its arguments. The loop
    // runs from the last slot down so that no value is overwritten before it is moved: a, b, b
    // becomes a, a, b, and then the saved first argument goes back into slot 1.
    execute_data->This = saved;
    for (uint32_t i = argc; i > 1; i--) {
        *KOVO_CALL_ARG(execute_data, i) = *KOVO_CALL_ARG(execute_data, i - 1);
    }
    *KOVO_CALL_ARG(execute_data, 1) = first;
    execute_data->num_args = argc;
}

// The proc_ prefix keeps the handlers apart: without it the function mysqli_query and the method
// mysqli::query would both be named kif_mysqli_query.
#define ON_FIRST(fn, cls, method) \
    KIF_FUNCTION(proc_##fn) { onFirst(execute_data, return_value, kif_##cls##_##method, g_##cls); }

// A function listed here also needs an FN entry in sql_functions, or scripts cannot call it.
ON_FIRST(mysqli_query, mysqli, query)
ON_FIRST(mysqli_real_query, mysqli, real_query)
ON_FIRST(mysqli_multi_query, mysqli, multi_query)
ON_FIRST(mysqli_prepare, mysqli, prepare)
ON_FIRST(mysqli_stmt_init, mysqli, stmt_init)
ON_FIRST(mysqli_close, mysqli, close)
ON_FIRST(mysqli_commit, mysqli, commit)
ON_FIRST(mysqli_rollback, mysqli, rollback)
ON_FIRST(mysqli_begin_transaction, mysqli, begin_transaction)
ON_FIRST(mysqli_autocommit, mysqli, autocommit)
ON_FIRST(mysqli_real_connect, mysqli, real_connect)
ON_FIRST(mysqli_stmt_prepare, mysqli_stmt, prepare)
ON_FIRST(mysqli_stmt_bind_param, mysqli_stmt, bind_param)
ON_FIRST(mysqli_stmt_execute, mysqli_stmt, execute)
ON_FIRST(mysqli_stmt_reset, mysqli_stmt, reset)
ON_FIRST(mysqli_fetch_assoc, mysqli_result, fetch_assoc)

KIF_FUNCTION(proc_mysqli_init)
{
    SCRIPTED_UNLESS(true);
}

KIF_FUNCTION(proc_mysqli_connect)
{
    SCRIPTED_UNLESS(KOVO_NUM_ARGS() > 0);
    // The object exists before the connection does, because connectMysqli attaches the link to it.
    // On failure it is released and false returned, so the caller learns the reason from the
    // warning.
    kovo_object_init_ex(return_value, g_mysqli);
    if (!connectMysqli(execute_data, return_value, 1)) {
        kovo_val_release(return_value);
        RETURN_FALSE;
    }
}

// A property of the first argument when it is an object of the class.
void propertyOfFirst(kovo_execute_data *execute_data, kval *return_value, kovo_class_entry *ce, const char *name)
{
    kval *object = arg(execute_data, 1);
    SCRIPTED_UNLESS(native(object) && KV_OBJ(object)->ce == ce);
    kval rv;
    kval *p = kovo_read_property(ce, object, name, strlen(name), 1, &rv);
    RETVAL_KVAL(p);
}

KIF_FUNCTION(proc_mysqli_error) { propertyOfFirst(execute_data, return_value, g_mysqli, "error"); }
KIF_FUNCTION(proc_mysqli_errno) { propertyOfFirst(execute_data, return_value, g_mysqli, "errno"); }
KIF_FUNCTION(proc_mysqli_affected_rows) { propertyOfFirst(execute_data, return_value, g_mysqli, "affected_rows"); }
KIF_FUNCTION(proc_mysqli_insert_id) { propertyOfFirst(execute_data, return_value, g_mysqli, "insert_id"); }
KIF_FUNCTION(proc_mysqli_stmt_error) { propertyOfFirst(execute_data, return_value, g_mysqli_stmt, "error"); }
KIF_FUNCTION(proc_mysqli_stmt_affected_rows) { propertyOfFirst(execute_data, return_value, g_mysqli_stmt, "affected_rows"); }
KIF_FUNCTION(proc_mysqli_stmt_num_rows) { propertyOfFirst(execute_data, return_value, g_mysqli_stmt, "num_rows"); }
KIF_FUNCTION(proc_mysqli_num_rows) { propertyOfFirst(execute_data, return_value, g_mysqli_result, "num_rows"); }

/* ---- mysql: resources "mysql link" and "mysql result" ---- */

void mysqlLinkDtor(kovo_resource *res)
{
    if (g_lastMysqlLink == res) {
        g_lastMysqlLink = nullptr;
    }
    delete static_cast<Native *>(res->ptr);
}

void mysqlResultDtor(kovo_resource *res)
{
    delete static_cast<Native *>(res->ptr);
}

// The link argument, or the last link opened.
Native *mysqlLink(kval *link)
{
    if (link && KV_TYPE(link) == KOVO_IS_RESOURCE) {
        return static_cast<Native *>(kovo_fetch_resource(KV_RES(link), "MySQL-Link", g_mysqlLinkType));
    }
    return g_lastMysqlLink ? static_cast<Native *>(g_lastMysqlLink->ptr) : nullptr;
}

// mysql_connect("host[:port]" or ":/socket", user, password)
KIF_FUNCTION(proc_mysql_connect)
{
    SCRIPTED_UNLESS(KOVO_NUM_ARGS() > 0);
    const QString server = text(arg(execute_data, 1));
    QString host = server, socket;
    int port = 0;
    // Three forms: ":/tmp/s" gives socket "/tmp/s" and no host, "db:3307" gives host "db" and port
    // 3307, and "db:/tmp/s" gives the socket, for which connect() then ignores the host.
    if (server.startsWith(QLatin1Char(':'))) {
        socket = server.mid(1);
        host.clear();
    } else if (server.contains(QLatin1Char(':'))) {
        host = server.section(QLatin1Char(':'), 0, 0);
        const QString rest = server.section(QLatin1Char(':'), 1);
        if (rest.startsWith(QLatin1Char('/'))) {
            socket = rest;
        } else {
            port = rest.toInt();
        }
    }
    QString error;
    int code = 0;
    // No database is chosen here; mysql_select_db does that later with a USE statement.
    std::shared_ptr<Link> link = connect(true, QString(), host, port, socket, text(arg(execute_data, 2)),
                                         text(arg(execute_data, 3)), &error, &code);
    if (!link) {
        kovo_error(E_WARNING, "mysql_connect(): %s", error.toUtf8().constData());
        RETURN_FALSE;
    }
    // Owned by the resource from here on and deleted by mysqlLinkDtor.
    Native *n = new Native;
    n->link = link;
    g_lastMysqlLink = kovo_register_resource(n, g_mysqlLinkType);
    // Calls without a link use this one while the script holds it.
    KVAL_RES(return_value, g_lastMysqlLink);
}

KIF_FUNCTION(proc_mysql_select_db)
{
    Native *n = mysqlLink(arg(execute_data, 2));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    // Backticks are taken out of the name because one inside it would end the quoted identifier
    // early.
    RETURN_BOOL(runOnLink(n->link, QStringLiteral("USE `%1`").arg(text(arg(execute_data, 1)).remove(QLatin1Char('`')))));
}

KIF_FUNCTION(proc_mysql_query)
{
    Native *n = mysqlLink(arg(execute_data, 2));
    SCRIPTED_UNLESS(n && n->link && arg(execute_data, 1));
    std::shared_ptr<Rows> rows;
    if (!runOnLink(n->link, text(arg(execute_data, 1)), &rows)) {
        RETURN_FALSE;
    }
    // Null rows mean a statement that returns none, answered with true; a SELECT without matches
    // still gets a result resource.
    if (!rows) {
        RETURN_TRUE;
    }
    // Holds rows and no link, so the result outlives mysql_close. mysqlResultDtor deletes it.
    Native *r = new Native;
    r->rows = rows;
    KVAL_RES(return_value, kovo_register_resource(r, g_mysqlResultType));
}

KIF_FUNCTION(proc_mysql_error)
{
    Native *n = mysqlLink(arg(execute_data, 1));
    SCRIPTED_UNLESS(n && n->link);
    const QByteArray e = n->link->error.toUtf8();
    RETURN_STRINGL(e.constData(), size_t(e.size()));
}

KIF_FUNCTION(proc_mysql_errno)
{
    Native *n = mysqlLink(arg(execute_data, 1));
    SCRIPTED_UNLESS(n && n->link);
    RETURN_LONG(n->link->errnoCode);
}

KIF_FUNCTION(proc_mysql_affected_rows)
{
    Native *n = mysqlLink(arg(execute_data, 1));
    SCRIPTED_UNLESS(n && n->link);
    // Passed on without a change, so a failed query is seen as -1.
    RETURN_LONG(kovo_long(n->link->affected));
}

// Null for a missing argument or one that is no resource, which sends the caller to the scripted
// path.
Native *mysqlResult(kval *res)
{
    return res && KV_TYPE(res) == KOVO_IS_RESOURCE
               ? static_cast<Native *>(kovo_fetch_resource(KV_RES(res), "MySQL result", g_mysqlResultType))
               : nullptr;
}

KIF_FUNCTION(proc_mysql_num_rows)
{
    Native *r = mysqlResult(arg(execute_data, 1));
    SCRIPTED_UNLESS(r && r->rows);
    RETURN_LONG(r->rows->rows.size());
}

KIF_FUNCTION(proc_mysql_fetch_assoc)
{
    Native *r = mysqlResult(arg(execute_data, 1));
    SCRIPTED_UNLESS(r && r->rows);
    if (!fetchRow(r->rows.get(), FetchAssoc, true, return_value)) {
        RETURN_FALSE;
    }
}

KIF_FUNCTION(proc_mysql_close)
{
    kval *link = arg(execute_data, 1);
    Native *n = mysqlLink(link);
    SCRIPTED_UNLESS(n && n->link);
    // The resource and its Native stay, just without a link. If it was the last one opened, calls
    // without a link argument now find it empty and are scripted.
    n->link.reset();
    RETURN_TRUE;
}

// The three macros end in a comma, so table entries are written one after another without any. FN
// adds the proc_ prefix, ME derives the handler from class and method, and MA names it outright
// for methods that share one.
#define FN(name) { #name, kif_proc_##name, nullptr, 0, 0 },
#define ME(cls, name) { #name, kif_##cls##_##name, nullptr, 0, 0 },
#define MA(name, handler) { #name, handler, nullptr, 0, 0 },

const kovo_function_entry pdo_methods[] = {
    ME(PDO, __construct) ME(PDO, prepare) ME(PDO, query) ME(PDO, exec) ME(PDO, beginTransaction) ME(PDO, commit)
    ME(PDO, rollBack) ME(PDO, errorInfo) ME(PDO, errorCode) ME(PDO, lastInsertId)
    MA(createFunction, kif_sql_accept_callback) MA(createAggregate, kif_sql_accept_callback)
    MA(createCollation, kif_sql_accept_callback) KOVO_FE_END
};
// bindParam shares the handler of bindValue, so the two behave the same: the value is copied when
// the method is called.
const kovo_function_entry pdo_statement_methods[] = {
    ME(PDOStatement, execute) ME(PDOStatement, bindValue) MA(bindParam, kif_PDOStatement_bindValue)
    ME(PDOStatement, rowCount) ME(PDOStatement, fetch) ME(PDOStatement, fetchAll) ME(PDOStatement, errorInfo)
    ME(PDOStatement, closeCursor) KOVO_FE_END
};
const kovo_function_entry sqlite3_methods[] = {
    ME(SQLite3, __construct) MA(SQLite3, kif_SQLite3___construct) ME(SQLite3, query) ME(SQLite3, querySingle)
    ME(SQLite3, exec) ME(SQLite3, prepare) ME(SQLite3, lastErrorMsg) ME(SQLite3, lastErrorCode) ME(SQLite3, changes)
    ME(SQLite3, close) MA(createFunction, kif_sql_accept_callback) MA(createAggregate, kif_sql_accept_callback)
    MA(createCollation, kif_sql_accept_callback) KOVO_FE_END
};
const kovo_function_entry sqlite3_stmt_methods[] = {
    ME(SQLite3Stmt, bindValue) MA(bindParam, kif_SQLite3Stmt_bindValue) ME(SQLite3Stmt, execute)
    ME(SQLite3Stmt, reset) ME(SQLite3Stmt, clear) KOVO_FE_END
};
const kovo_function_entry sqlite3_result_methods[] = {
    ME(SQLite3Result, fetchArray) ME(SQLite3Result, numColumns) KOVO_FE_END
};
// The constructor is listed under the class name as well, so calling it by that name runs the same
// code.
const kovo_function_entry mysqli_methods[] = {
    ME(mysqli, __construct) MA(mysqli, kif_mysqli___construct) ME(mysqli, real_connect) ME(mysqli, query)
    ME(mysqli, real_query) ME(mysqli, multi_query) ME(mysqli, prepare) ME(mysqli, stmt_init)
    ME(mysqli, begin_transaction) ME(mysqli, autocommit) ME(mysqli, commit) ME(mysqli, rollback) ME(mysqli, close)
    KOVO_FE_END
};
const kovo_function_entry mysqli_stmt_methods[] = {
    ME(mysqli_stmt, __construct) MA(mysqli_stmt, kif_mysqli_stmt___construct) ME(mysqli_stmt, prepare)
    ME(mysqli_stmt, bind_param) ME(mysqli_stmt, execute) ME(mysqli_stmt, reset) ME(mysqli_stmt, free_result)
    ME(mysqli_stmt, get_result) KOVO_FE_END
};
const kovo_function_entry mysqli_result_methods[] = {
    ME(mysqli_result, fetch_assoc) ME(mysqli_result, fetch_row) ME(mysqli_result, free) KOVO_FE_END
};

// The order is free, but KOVO_FE_END must stay last, as it marks the end of the table.
const kovo_function_entry sql_functions[] = {
    FN(mysqli_init) FN(mysqli_connect) FN(mysqli_real_connect) FN(mysqli_query) FN(mysqli_real_query)
    FN(mysqli_multi_query) FN(mysqli_prepare) FN(mysqli_stmt_init) FN(mysqli_close) FN(mysqli_commit)
    FN(mysqli_rollback) FN(mysqli_begin_transaction) FN(mysqli_autocommit) FN(mysqli_stmt_prepare)
    FN(mysqli_stmt_bind_param) FN(mysqli_stmt_execute) FN(mysqli_stmt_reset) FN(mysqli_fetch_assoc)
    FN(mysqli_error) FN(mysqli_errno) FN(mysqli_affected_rows) FN(mysqli_insert_id) FN(mysqli_stmt_error)
    FN(mysqli_stmt_affected_rows) FN(mysqli_stmt_num_rows) FN(mysqli_num_rows)
    FN(mysql_connect) FN(mysql_select_db) FN(mysql_query) FN(mysql_error) FN(mysql_errno) FN(mysql_affected_rows)
    FN(mysql_num_rows) FN(mysql_fetch_assoc) FN(mysql_close)
    KOVO_FE_END
};

// With a parent the class is registered as derived from it; methods may be null for a class that
// adds none, as PDOException does.
kovo_class_entry *registerClass(const char *name, const kovo_function_entry *methods, kovo_class_entry *parent = nullptr)
{
    kovo_class_entry ce;
    kovo_init_class_entry(&ce, name, strlen(name), methods);
    return parent ? kovo_register_internal_class_ex(&ce, parent) : kovo_register_internal_class(&ce);
}

int sqlStartup(int, int module_number)
{
    // Copied before free_obj is replaced, so the other handlers stay the standard ones. This must
    // happen before the first attach(), which hands out the address of this table.
    g_handlers = kovo_std_object_handlers;
    g_handlers.free_obj = freeNativeObject;
    g_pdo = registerClass("PDO", pdo_methods);
    g_pdoStatement = registerClass("PDOStatement", pdo_statement_methods);
    // Derived from the engine's base exception, so a script that catches that one catches PDO
    // failures too.
    g_pdoException = registerClass("PDOException", nullptr, kovo_ce_exception);
    g_sqlite3 = registerClass("SQLite3", sqlite3_methods);
    g_sqlite3Stmt = registerClass("SQLite3Stmt", sqlite3_stmt_methods);
    g_sqlite3Result = registerClass("SQLite3Result", sqlite3_result_methods);
    g_mysqli = registerClass("mysqli", mysqli_methods);
    g_mysqli_stmt = registerClass("mysqli_stmt", mysqli_stmt_methods);
    g_mysqli_result = registerClass("mysqli_result", mysqli_result_methods);
    g_mysqlLinkType = kovo_register_list_destructors_ex(mysqlLinkDtor, nullptr, "mysql link", module_number);
    kovo_register_list_destructors_ex(mysqlLinkDtor, nullptr, "mysql link persistent", module_number);
    g_mysqlResultType = kovo_register_list_destructors_ex(mysqlResultDtor, nullptr, "mysql result", module_number);
    // These values must stay equal to FetchAssoc, FetchNum and FetchBoth, because fetchArray uses
    // them as fetch bits without translation.
    KOVO_REGISTER_LONG_CONSTANT("SQLITE3_ASSOC", 1, KOVO_CONSTANT_FLAGS_DEFAULT);
    KOVO_REGISTER_LONG_CONSTANT("SQLITE3_NUM", 2, KOVO_CONSTANT_FLAGS_DEFAULT);
    KOVO_REGISTER_LONG_CONSTANT("SQLITE3_BOTH", 3, KOVO_CONSTANT_FLAGS_DEFAULT);
    return KOVO_SUCCESS;
}

} // namespace

// Deleting the states also gives up their links and so closes the connections the script left
// open. It belongs after the script has finished, as objects still in use would lose their state.
void kovo_standin_sql_request_end()
{
    // Objects the request never released went with its memory: their state goes too, so a
    // new object at the same address never finds it.
    for (Native *n : g_natives) {
        delete n;
    }
    // Done after the loop: the map still holds the deleted pointers until here, and a later
    // freeNativeObject would delete them a second time.
    g_natives.clear();
    g_lastMysqlLink = nullptr;
}

// Must run before any script does, since the handler table, class pointers and resource types used
// above are set here through sqlStartup.
int kovo_standin_sql_startup(int module_number)
{
    kovo_register_functions(nullptr, sql_functions, nullptr, KOVO_MODULE_PERSISTENT);
    return sqlStartup(0, module_number);
}
