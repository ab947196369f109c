// A crash the worker lives through (the signal was ignored before the tracer
// took it over): the dump written inside the signal is the request's only
// dump, and its report to the event daemon follows at request end.

#include "CalltraceModule.h"
#include "KMEventsReport.h"
#include "KMTracingData.h"
#include "OutsiderListener.h"
#include "TestEventsListener.h"
#include "kct_dump.h"
#include "kct_globals.h"
#include "kct_hooks.h"
#include "kct_report.h"
#include "kct_store.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <signal.h>
#include <stdlib.h>
#include <string.h>

namespace
{
/// Crashes a traced request (the signal ignored, so the worker lives on) with
/// crash reports going to `transport`, and ends the request: the dumps the
/// crash left, checked to be one. With `reportFromTheSignal` the report is
/// made ready first, as a request's start does, so the signal sends it.
QStringList crashAndEndTheRequest(const QTemporaryDir& dir, const QByteArray& transport,
                                  bool reportFromTheSignal = false)
{
    kovo_engine_startup();
    kovo_engine_register_core_ini();
    kovo_request_activate();
    kval v;
    KVAL_STR(&v, kovo_string_init(transport.constData(), size_t(transport.size()), 1));
    kovo_hash_str_update(php_ini_get_configuration_hash(), "kovo_monitor.events_transport_parameter", 39, &v);

    memset(&kovo_monitor_globals_data, 0, sizeof kovo_monitor_globals_data);
    static char dumpFile[] = "dump";
    KMOG(dump_file) = dumpFile;
    KMOG(dump_base) = strdup(QFile::encodeName(dir.filePath("dump")).constData());
    KMOG(dump_format) = 2;
    KMOG(buffer_size) = 1024 * 1024;
    EXPECT_EQ(calltrace_allocate_buffer(1), 0);
    KMOG(trace_options) = KCT_TRACE_ENABLED | KCT_TRACE_TIME | KCT_TRACE_DUMP_SEGV | KCT_TRACE_DUMP;
    kovo_report_timepoint(KCTDump::TIME_SCRIPT_EXIT, nullptr, 0);
    if (reportFromTheSignal)
        kct_crash_report_prepare(&KMOG(trace_data));

    signal(SIGXFSZ, SIG_IGN);
    calltrace_install_segv_handler();
    kct_crash_dump_prepare();
    raise(SIGXFSZ);

    const QStringList dumps = QDir(dir.path()).entryList({"dump.*"}, QDir::Files);
    EXPECT_EQ(dumps.size(), 1) << qPrintable(dumps.join(' '));
    // Request end: no second dump of the same buffer, then the report.
    KMOG(startup_ok) = 1;
    km_deactivate_tracer(0, 0);
    EXPECT_EQ(QDir(dir.path()).entryList({"dump.*"}, QDir::Files), dumps);
    signal(SIGXFSZ, SIG_DFL);
    free(KMOG(dump_base));
    KMOG(dump_base) = nullptr;
    return dumps;
}
} // namespace

TEST(CalltraceCrashReport, ADumpWrittenOnACrashIsReportedOnceAfterTheSignal)
{
    QTemporaryDir dir;
    TestEventsListener listener(dir.filePath("events.sock"));
    ASSERT_TRUE(listener.isListening());
    const QStringList dumps = crashAndEndTheRequest(dir, listener.tcpUri().toUtf8());
    ASSERT_EQ(dumps.size(), 1);

    ASSERT_TRUE(listener.waitForFrames(1, 60000));
    KMEventsReport report(0, 0);
    ASSERT_TRUE(report.unserialize(listener.frames().value(0)));
    const KMTracingData& tracing = report.getTracingData();
    EXPECT_TRUE(tracing.getTracingUpdate());
    EXPECT_EQ(tracing.getFilePath(), QFile::encodeName(dir.filePath(dumps[0])));
    EXPECT_EQ(tracing.getTraceId(), dumps[0].mid(5).toUtf8());
    EXPECT_EQ(tracing.getReason(), KCT_DUMP_REASON_SIGNAL);
    EXPECT_EQ(tracing.getSize(), qint32(QFileInfo(dir.filePath(dumps[0])).size()));
    EXPECT_EQ(tracing.getIsLiteTrace(), 0);
}

TEST(CalltraceCrashReport, AnotherUserListeningAtTheEventsSocketGetsNoReport)
{
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    const QString path = dir.filePath("events.sock");
    OutsiderListener outsider({path});
    ASSERT_TRUE(outsider.ready());
    // Neither from the signal nor at the request's end.
    EXPECT_EQ(crashAndEndTheRequest(dir, "unix://" + QFile::encodeName(path), true).size(), 1);
    ASSERT_TRUE(outsider.stop());
    EXPECT_EQ(outsider.connections(), 2);
    EXPECT_EQ(outsider.received(), 0);
}
