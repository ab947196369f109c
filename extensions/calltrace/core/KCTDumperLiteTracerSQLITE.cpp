#include "KCTDumperLiteTracerSQLITE.h"

#include "CalltraceLog.h"
#include "KCTProfiledFunction.h"
#include "KCTSql.h"
#include "KException.h"
#include "KJSONRoot.h"

#include <QtCore/QFile>
#include <QtCore/QVector>
#include <QtSql/QSqlQuery>

#include <cstdlib>
#include <cstring>

KCTDumperLiteTracerSQLITE::KCTDumperLiteTracerSQLITE(const char* binaryFileName)
    : KCTDumperSQLITE(QFile::decodeName(binaryFileName) + QStringLiteral(".db")),
      _dbpath(QFile::decodeName(binaryFileName) + QStringLiteral(".db")),
      _binaryFile(QFile::decodeName(binaryFileName))
{
}

KCTDumperLiteTracerSQLITE::~KCTDumperLiteTracerSQLITE() = default;

void KCTDumperLiteTracerSQLITE::dumpFunctionTable(const Map_t& /*functionTable*/)
{
    QFile file(_binaryFile);
    if (!file.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Cannot open profile %1: %2").arg(_binaryFile, file.errorString()));
    const KJSONRoot root(file.readAll());
    const KJSONElement profile = root.toElement();
    const KJSONElement functions = profile.namedObject(QStringLiteral("functions"));
    if (!functions.isArray())
        throw KException(QStringLiteral("Profile %1: \"functions\" is not an array").arg(_binaryFile));

    // Every record is read before anything is written: a broken profile
    // writes no row. Rows go in the order the names first appear.
    KCTProfiledFunction::Lookup_t byName;
    QVector<QByteArray> order;
    const int count = functions.arraySize();
    for (int i = 0; i < count; ++i) {
        KSmartPtr<KCTProfiledFunction> record(new KCTProfiledFunction);
        record->fromJSON(functions.arrayItem(i));
        const QByteArray& name = record->fullname();
        if (!byName.contains(name))
            order.append(name);
        byName.insert(name, record);
    }

    QSqlQuery functionQuery(_db);
    KCTSql::prepare(functionQuery,
                    QStringLiteral("REPLACE INTO CT_FUNCTIONS_TABLE (ID, FUNC_NAME, FUNC_SCOPE, FILE_NAME, "
                                   "LINE_NUMBER, CALL_COUNT, INCLUSIVE, EXCLUSIVE, MEMORY_USAGE) VALUES (NULL, "
                                   ":FUNC_NAME, :FUNC_SCOPE, :FILE_NAME, :LINE_NUMBER, :CALL_COUNT, :INCLUSIVE, "
                                   ":EXCLUSIVE, :MEMORY_USAGE)"));
    for (const QByteArray& name : qAsConst(order))
        byName.value(name)->save(functionQuery);

    QSqlQuery calleeQuery(_db);
    KCTSql::prepare(calleeQuery, QStringLiteral("REPLACE INTO CT_FUNCTIONS_CALLEES (FUNCTION_ID, CALLEE_ID) VALUES "
                                                "(:FUNCTION_ID, :CALLEE_ID)"));
    for (const QByteArray& name : qAsConst(order)) {
        const KSmartPtr<KCTProfiledFunction> record = byName.value(name);
        record->convertCalleeSetToId(byName);
        record->saveCallees(calleeQuery);
    }

    // Request data: a missing or mistyped key ends this step where it occurs.
    try {
        if (!profile.hasObject(QStringLiteral("request")))
            return;
        const KJSONElement request = profile.namedObject(QStringLiteral("request"));
        _metadata.isFull = true;
        _metadata.isLite = true;
        _metadata.url = profile.namedObject(QStringLiteral("url")).toString();
        _metadata._post = request.namedObject(QStringLiteral("_POST")).toString();
        _metadata._get = request.namedObject(QStringLiteral("_GET")).toString();
    } catch (const KException&) {
    }
}

extern "C" char* calltrace_dump_sqlite(const char* path)
{
    const QString profilePath = QFile::decodeName(path ? path : "");
    const QString dbPath = profilePath + QStringLiteral(".db");
    if (profilePath.isEmpty()) {
        KLOG(TRACE_LOG, KDebug::KERROR) << "Profile conversion needs a profile path";
        return nullptr;
    }
    // An earlier database of the same profile is replaced, never added to.
    if (QFile::exists(dbPath) && !QFile::remove(dbPath)) {
        KLOG(TRACE_LOG, KDebug::KERROR) << "Cannot replace trace database" << dbPath;
        return nullptr;
    }
    try {
        KCTDumperLiteTracerSQLITE writer(path);
        writer.dumpFunctionTable(KCTDumperBase::Map_t());
        writer.dumpMetadata(writer.metadata());
        writer.flush();
    } catch (const std::exception& e) {
        // The caller is the engine: nothing may leave this function, and a
        // half-written database would read as a complete profile.
        KLOG(TRACE_LOG, KDebug::KERROR) << "Profile" << profilePath << "not converted:" << e.what();
        QFile::remove(dbPath);
        return nullptr;
    }
    return ::strdup(QFile::encodeName(dbPath).constData());
}
