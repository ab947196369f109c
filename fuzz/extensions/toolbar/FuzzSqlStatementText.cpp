// Statement texts and bound values from the application, as the SQL monitor
// reads them: the first line is the statement, each further line a bound
// value (":name=value" binds by name, anything else by position); the first
// byte picks the bind character. Substitution, the leading keyword and DSN
// masking end in a text, never in a crash or a hang.
#include "ReqbarPdoHandler.h"
#include "ReqbarSqlHandler.h"
#include "kovo_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
class FuzzHandler : public ReqbarSqlHandler
{
public:
    FuzzHandler() : ReqbarSqlHandler(KDebug::StreamId()) {}
    QString getErrorMsg(KReqbar::SqlQuery&, const DbConnectionPtr&, const StatementPtr&, PHPFunction*) override
    {
        return QString();
    }
    int getAffectedRows(KReqbar::SqlQuery&, const DbConnectionPtr&, const StatementPtr&, PHPFunction*) override
    {
        return 0;
    }
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovo_engine_startup();
    kovo_engine_register_core_ini();
    std::atexit(kovo_engine_shutdown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const char* const bindChars[] = {":", "$", "?"};
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    const QList<QByteArray> lines = bytes.split('\n');
    FuzzHandler handler;
    ReqbarSqlHandler::StatementPtr statement(new ReqbarSqlHandler::DbMonitoredPreparedStmt);
    statement->query = QString::fromUtf8(lines.first());
    statement->bindChar = QString::fromLatin1(bindChars[data[0] % 3]);
    for (int i = 1; i < lines.size() && i < 64; ++i) {
        const QByteArray& line = lines.at(i);
        kval key, value;
        const int eq = line.indexOf('=');
        if (line.startsWith(':') && eq > 0) {
            kovo_val_stringl(&key, line.constData(), size_t(eq));
            kovo_val_stringl(&value, line.constData() + eq + 1, size_t(line.size() - eq - 1));
        } else {
            KVAL_LONG(&key, i);
            kovo_val_stringl(&value, line.constData(), size_t(line.size()));
        }
        handler.addBoundValue(statement, &key, &value);
        kovo_val_release(&key);
        kovo_val_release(&value);
    }
    handler.replaceBoundValues(statement);
    ReqbarSqlHandler::leadingKeyword(statement->resolvedQuery);
    ReqbarPdoHandler::maskedDsn(statement->query);
    KovoRecord::take();
    return 0;
}
