/*
 * Lays out a temporary installation and hands out host options that point at it. The constructor
 * does all the work and reports a failed file write only through isOk(), so callers check that
 * before they start a host. The object has to outlive the host, because its directory and listener
 * go away with it.
 */
#ifndef KOVOMONITORBENCHSETUP_H
#define KOVOMONITORBENCHSETUP_H

#include "KovoHost.h"
#include "TestEventsListener.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <memory>

#include <unistd.h>

/// An installation for the monitor extension in the request host: its rules
/// file, global directives, events listener and the event daemon's up-time
/// stamp in a temporary directory, and the host options that load the
/// extension (or not) over it.
class KovoMonitorBenchSetup
{
public:
    explicit KovoMonitorBenchSetup(const QByteArray& rules)
    {
        const QString etc = _dir.filePath(QStringLiteral("etc"));
        const QString tmp = _dir.filePath(QStringLiteral("tmp"));
        QDir().mkpath(etc);
        QDir().mkpath(tmp);
        _ok = write(etc + QStringLiteral("/monitor_rules.json"), rules)
            && write(etc + QStringLiteral("/KovoGlobalDirectives.ini"),
                     ("kovo.temp_dir=" + tmp + "\nkovo.log_dir=" + tmp + "\n").toUtf8());
        // The environment belongs to the whole process: with two of these objects alive, the later
        // one's directory would apply to both.
        qputenv("KOVO_TMPDIR", QFile::encodeName(tmp));
        _listener.reset(new TestEventsListener(tmp + QStringLiteral("/monitor_events.sock")));
        TestEventsListener::writeCollectorStamp(1000);
        _options.recordCalls = false;
        _options.sapiName = QStringLiteral("apache2handler");
        _options.defines << QStringLiteral("kovo.conf_dir=%1").arg(etc)
                         << QStringLiteral("kovo.httpd_uid=%1").arg(getuid())
                         << QStringLiteral("kovo.httpd_gid=%1").arg(getgid());
    }
    ~KovoMonitorBenchSetup()
    {
        // The directory is still there at this point, since members are destroyed only after this
        // body.
        _listener.reset();
        TestEventsListener::removeCollectorStamp();
        qunsetenv("KOVO_TMPDIR");
    }

    bool isOk() const { return _ok; }
    // Works on a copy, so the runs with and without the monitor differ in nothing but the
    // extension.
    KovoHost::Options options(bool withMonitor) const
    {
        KovoHost::Options o = _options;
        if (withMonitor)
            o.engineExtensions << QStringLiteral(KOVO_MONITOR_EXT);
        return o;
    }
    int framesReceived() const { return _listener->frameCount(); }
    bool waitForFrames(int count) { return _listener->waitForFrames(count, 10000); }

private:
    // A short write counts as failure. The file is closed, and its buffer flushed, when f goes out
    // of scope.
    static bool write(const QString& path, const QByteArray& content)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }

    QTemporaryDir _dir;
    bool _ok = false;
    std::unique_ptr<TestEventsListener> _listener;
    KovoHost::Options _options;
};

#endif // KOVOMONITORBENCHSETUP_H
