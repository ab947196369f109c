/*
 * Turns one function object of a JSON profile into a function row and its callee rows. The order
 * matters across the whole profile: fromJSON fills the records, save gives each its row id,
 * convertCalleeSetToId then translates callee names into those ids, and saveCallees writes the
 * pairs. Converting before the callees are saved would pick up -1 instead of their ids.
 */
#include "KCTProfiledFunction.h"

#include "KCTSql.h"
#include "KJSONElement.h"

#include <QtSql/QSqlQuery>

namespace
{
/// A profile figure: JSON numbers are doubles, exact up to 2^53, far beyond
/// what 32 bits hold.
qint64 figure(const KJSONElement& object, const char* key)
{
    // The conversion to an integer drops any fraction.
    return qint64(object.namedObject(QLatin1String(key)).toDouble());
}

QByteArray text(const KJSONElement& object, const char* key)
{
    return object.namedObject(QLatin1String(key)).toString().toUtf8();
}
} // namespace

KCTProfiledFunction::KCTProfiledFunction()
    : _dbId(-1), _linenumber(0), _callCount(0), _inclusive(0), _exclusive(0), _memory(0)
{
}

KCTProfiledFunction::~KCTProfiledFunction() = default;

void KCTProfiledFunction::fromJSON(const KJSONElement& json)
{
    _fullname = text(json, "name");
    _name.clear();
    _scope.clear();
    // The last separator splits the name: "A::B::c" gives scope "A::B" and name "c". Without one,
    // the scope stays null, which save stores as NULL.
    const int separator = _fullname.lastIndexOf("::");
    if (separator < 0) {
        _name = _fullname;
    } else {
        _scope = _fullname.left(separator);
        _name = _fullname.mid(separator + 2);
    }
    _memory = figure(json, "mem");
    _inclusive = figure(json, "inc");
    _exclusive = figure(json, "exc");
    _callCount = figure(json, "call_count");
    _filename = text(json, "file");
    _linenumber = figure(json, "line");

    // Both sets are emptied so that a record filled a second time keeps no callees of the first.
    _calleesByIds.clear();
    _calleesByName.clear();
    // The callees key is optional; a function without it simply has no callees.
    if (json.hasObject(QStringLiteral("callees"))) {
        for (const QString& callee : json.namedObject(QStringLiteral("callees")).toStringList())
            _calleesByName.insert(callee.toUtf8());
    }
}

const QByteArray& KCTProfiledFunction::fullname()
{
    // The joined name is built once and kept, so later changes to _name or _scope do not show
    // here.
    if (_fullname.isEmpty())
        _fullname = _scope.isEmpty() ? _name : _scope + "::" + _name;
    return _fullname;
}

void KCTProfiledFunction::save(QSqlQuery& query)
{
    // A null byte string binds as NULL: a plain function has no scope.
    query.bindValue(QStringLiteral(":FUNC_NAME"), _name);
    query.bindValue(QStringLiteral(":FUNC_SCOPE"), _scope.isNull() ? QVariant(QVariant::ByteArray) : QVariant(_scope));
    query.bindValue(QStringLiteral(":FILE_NAME"), _filename);
    query.bindValue(QStringLiteral(":LINE_NUMBER"), _linenumber);
    query.bindValue(QStringLiteral(":CALL_COUNT"), _callCount);
    query.bindValue(QStringLiteral(":INCLUSIVE"), _inclusive);
    query.bindValue(QStringLiteral(":EXCLUSIVE"), _exclusive);
    query.bindValue(QStringLiteral(":MEMORY_USAGE"), _memory);
    KCTSql::exec(query);
    // The id has to be taken before the shared query runs its next insert.
    _dbId = query.lastInsertId().toLongLong();
}

void KCTProfiledFunction::convertCalleeSetToId(const Lookup_t& lookup)
{
    _calleesByIds.clear();
    for (const QByteArray& callee : qAsConst(_calleesByName)) {
        // Callees that the profile does not hold have no row to refer to and are left out.
        const auto found = lookup.constFind(callee);
        if (found != lookup.constEnd())
            _calleesByIds.insert(found.value()->_dbId);
    }
}

void KCTProfiledFunction::saveCallees(QSqlQuery& query)
{
    // An id of -1 means the function has no row yet, so its callee rows would have nothing to
    // point to.
    if (_dbId == -1)
        return;
    for (const qint64 callee : qAsConst(_calleesByIds)) {
        query.bindValue(QStringLiteral(":FUNCTION_ID"), _dbId);
        query.bindValue(QStringLiteral(":CALLEE_ID"), callee);
        KCTSql::exec(query);
    }
}
