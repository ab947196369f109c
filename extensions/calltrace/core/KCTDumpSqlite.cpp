#include "KCTDumpSqlite.h"

#include "CalltraceLog.h"
#include "KCTDumperSQLITE.h"
#include "KCTTreeBuilder.h"
#include "KException.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cstring>

namespace
{
QString databasePath(const QString& dumpPath)
{
    const QFileInfo info(dumpPath);
    QString dir = info.path(); // "." when the path has no directory part
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir + info.fileName() + QStringLiteral(".db");
}
} // namespace

extern "C" char* KCTDumper_DumpSqlite(const kovo_monitor_dump_header* dump, const unsigned char* buf,
                                      const char* dumpName)
{
    const QString dumpPath = QString::fromUtf8(dumpName ? dumpName : "");
    KLOG(TRACE_LOG, KDebug::KDBG1) << "KCTDumper_DumpSqlite is called for file:" << dumpPath;
    if (!dump || dumpPath.isEmpty()) {
        KLOG(TRACE_LOG, KDebug::KERROR) << "Trace dump conversion needs a dump and its path";
        return nullptr;
    }
    const QString dbPath = databasePath(dumpPath);
    KLOG(TRACE_LOG, KDebug::KDBG1) << "DB file is:" << dbPath;

    // An older database of the same dump is replaced, never added to.
    if (QFile::exists(dbPath) && !QFile::remove(dbPath)) {
        KLOG(TRACE_LOG, KDebug::KERROR) << "Cannot replace trace database" << dbPath;
        return nullptr;
    }

    char* result = nullptr;
    try {
        KCTDumperSQLITE writer(dbPath);
        KCTTreeBuilder builder;
        builder.buildTree(dump, buf, writer);
        writer.flush();
        KLOG(TRACE_LOG, KDebug::KDBG1) << "KCTDumper_DumpSqlite is called for file:" << dumpPath << "... done";
        const QByteArray local = dbPath.toLocal8Bit();
        result = static_cast<char*>(std::malloc(size_t(local.size()) + 1));
        if (!result)
            throw KException("Out of memory for the trace database path");
        std::memcpy(result, local.constData(), size_t(local.size()) + 1);
    } catch (const std::exception& e) {
        // The caller is the engine: nothing may leave this function. A half
        // written database would read as a complete trace, so it goes too.
        KLOG(TRACE_LOG, KDebug::KERROR) << "Trace dump" << dumpPath << "not converted:" << e.what();
        std::free(result);
        result = nullptr;
        QFile::remove(dbPath);
    }
    return result;
}
