#include "NCAMemoryDirectives.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KService.h"
#include "KSimpleURL.h"
#include "KovoServerInfo.h"
#include "NCAConfig.h"
#include "NCALog.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <poll.h>

int NCAMemoryDirectives::s_webServerWaitLimitMs = 120000;
int NCAMemoryDirectives::s_webServerRetryPauseMs = 2000;

namespace
{
const int kFetchTimeoutMs = 5000;
const int kInterpreterTimeoutMs = 30000;
} // namespace

// A down web server must not keep the daemon from stopping: the signal is
// left for the main loop, only the wait ends. A stop already taken (an
// event loop of a request on the main thread acts on signals) ends it too.
bool NCAMemoryDirectives::pauseBeforeRetry(int ms)
{
    if (KService::_instance && KService::_instance->isStopRequested())
        return false;
    const int fd = KService::_instance ? KService::signalFd() : -1;
    if (fd < 0) {
        QThread::msleep(ulong(ms));
        return true;
    }
    struct pollfd watch = {fd, POLLIN, 0};
    return ::poll(&watch, 1, ms) <= 0 && !KService::_instance->isStopRequested();
}

QString NCAMemoryDirectives::directivesUrl(const NCAConfig& config, const QString& extension)
{
    QString url = QStringLiteral("%1/nca_print_directives.php").arg(config.getUserWebServerAddress());
    if (!extension.isEmpty())
        url += QStringLiteral("?extension=") + QString::fromLatin1(QUrl::toPercentEncoding(extension));
    return url;
}

QStringList NCAMemoryDirectives::environmentWithLibraryDir(const QStringList& base, const QString& libraryDir)
{
    static const QString key = QStringLiteral("LD_LIBRARY_PATH=");
    QStringList env = base;
    bool found = false;
    for (const QString& entry : env)
        found = found || entry.contains(key, Qt::CaseSensitive);
    if (found) {
        for (QString& entry : env)
            entry.replace(key, QStringLiteral("LD_LIBRARY_PATH=%1:").arg(libraryDir), Qt::CaseInsensitive);
    } else {
        env.append(QStringLiteral("LD_LIBRARY_PATH=%1").arg(libraryDir));
    }
    return env;
}

void NCAMemoryDirectives::load(const NCAConfig& config, const QString& extension, const QString& phpVersion)
{
    KovoServerInfo info(config._installDir, QString());
    QByteArray output;
    const bool fetched = phpVersion == info.getActivePHPVersion()
                             ? fetchScriptOverHttp(directivesUrl(config, extension), true, KDebug::KNOTICE, output)
                             : runScriptWithInterpreter(info, phpVersion, QStringLiteral("nca_print_directives.php"),
                                                        output);
    if (fetched)
        parse(output);
}

bool NCAMemoryDirectives::fetchScriptOverHttp(const QString& url, bool waitForWebServer,
                                              KDebug::debug_level_t recoveredLevel, QByteArray& reply)
{
    QElapsedTimer waited;
    waited.start();
    bool failedBefore = false;
    for (;;) {
        KSimpleURL fetcher;
        reply = fetcher.fetch(url, kFetchTimeoutMs);
        if (fetcher.getStatus() == 200) {
            if (failedBefore)
                KLOG(NCA_LOG, recoveredLevel) << "Successfully connected to web server";
            KLOG(NCA_LOG, KDebug::KDBG3) << url << "replied with:\n" << QString::fromUtf8(reply);
            return true;
        }
        reply.clear();
        if (!waitForWebServer)
            throw KException(fetcher.getErrorString());
        if (!failedBefore) {
            KLOG(NCA_LOG, KDebug::KWARNING) << "Unable to call '" << url << "'." << fetcher.getErrorString();
            KLOG(NCA_LOG, KDebug::KWARNING) << "This error will not be reported again";
            KLOG(NCA_LOG, KDebug::KSYSTEM) << "Waiting for webserver (seems to be down)...";
            failedBefore = true;
        }
        if (waited.elapsed() + s_webServerRetryPauseMs > s_webServerWaitLimitMs) {
            KLOG(NCA_LOG, KDebug::KERROR)
                << "Gave up waiting for the web server after" << waited.elapsed() / 1000 << "s:" << url;
            return false;
        }
        if (!pauseBeforeRetry(s_webServerRetryPauseMs)) {
            KLOG(NCA_LOG, KDebug::KWARNING) << "Stopped waiting for the web server: a signal is pending";
            return false;
        }
    }
}

bool NCAMemoryDirectives::runScriptWithInterpreter(KovoServerInfo& info, const QString& phpVersion,
                                                   const QString& script, QByteArray& output)
{
    const QString libraryDir = info.getPHPLibsDir(phpVersion);
    const QString interpreter = info.getPHPCli(phpVersion);
    QProcess process;
    process.setEnvironment(environmentWithLibraryDir(QProcess::systemEnvironment(), libraryDir));
    process.setWorkingDirectory(libraryDir);
    process.start(interpreter, {QStringLiteral("-c"), info.getPHPIniPath(phpVersion),
                                QDir::toNativeSeparators(info.getRoot() + QStringLiteral("/DuduVizaza/") + script)});
    if (!process.waitForStarted(kInterpreterTimeoutMs) || !process.waitForFinished(kInterpreterTimeoutMs)) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Could not resolve" << script << "for" << interpreter
                                      << ". did not finish with:";
        KLOG(NCA_LOG, KDebug::KERROR) << process.errorString();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        return false;
    }
    output = process.readAllStandardOutput();
    KLOG(NCA_LOG, KDebug::KDBG3) << "Executing" << interpreter << script;
    KLOG(NCA_LOG, KDebug::KDBG3) << QString::fromUtf8(output);
    process.close();
    return true;
}

void NCAMemoryDirectives::parse(const QByteArray& output)
{
    _directives.clear();
    const KJSONRoot root(output);
    const KJSONElement list = root.toElement();
    const int count = list.arraySize();
    for (int i = 0; i < count; ++i) {
        const KJSONElement item = list.arrayItem(i);
        const QString name = item.namedObject(QStringLiteral("name")).toString();
        const KJSONElement value = item.namedObject(QStringLiteral("value"));
        _directives[name] = value.isNull() ? QString() : value.toString();
    }
}
