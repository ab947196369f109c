#include "KCheckIsWebServerAliveTask.h"

#include "KException.h"
#include "KFileNotFoundException.h"
#include "KFileOpenException.h"
#include "KSimpleURL.h"
#include "NCAConfig.h"
#include "NCAConfigTestFailedEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCASchedulerThread.h"
#include "NCAWebServerConfCache.h"
#include "NCAWebServerParser.h"

#include <QtCore/QFileInfo>

namespace
{
void raiseConfigTestFailed(NCASchedulerThread* scheduler, const QString& error)
{
    NCAConfigTestFailedEvent event(NCAEventId::WebServerConfigTestFailed, &scheduler->config,
                                   scheduler->connection.Get());
    event._errorText = error;
    scheduler->eventDispatcher()->processEvent(event);
}

QSharedPointer<NCAWebServerParser> parserFor(const NCAConfig& config, const QString& file)
{
    return NCAWebServerParser::createParser(file, &config._serverInfo, NCA_LOG,
                                            QFileInfo(config._webServerConfigFile).absolutePath());
}

/// Throws the parser's file exceptions when the file is missing or unreadable.
void checkReadable(NCAWebServerParser& parser, const QString& file)
{
    parser.checkFileExistance(file, QStringLiteral("Web server configuration"), true);
    parser.checkFileOpenForRead(file, QStringLiteral("Web server configuration"));
}
} // namespace

KCheckIsWebServerAliveTask::KCheckIsWebServerAliveTask() : KScheduledTaskInterface("IsWebServerAlive") {}

KCheckIsWebServerAliveTask::~KCheckIsWebServerAliveTask() = default;

void KCheckIsWebServerAliveTask::process(NCASchedulerThread* scheduler)
{
    try {
        KSimpleURL url;
        const QByteArray body =
            url.fetch(QStringLiteral("%1/nca_is_webserver_alive.php").arg(scheduler->config.getUserWebServerAddress()),
                      10000);
        if (url.getStatus() == 200) {
            KLOG(NCA_LOG, KDebug::KDBG3) << name() << ": WebServer replied with" << body;
            _failures = 0;
        } else {
            ++_failures;
            KLOG(NCA_LOG, KDebug::KDBG1) << name() << ": WebServer did not respond with return code 200 ("
                                         << _failures << "/ 3 )";
            if (_failures > 2) {
                NCAEvent event(NCAEventId::WebServerNotResponding, &scheduler->config, scheduler->connection.Get());
                scheduler->eventDispatcher()->processEvent(event);
                _failures = 2;
            }
        }
        runConfigTest(scheduler);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to check the webserver health:" << e.what();
    }
}

void KCheckIsWebServerAliveTask::runConfigTest(NCASchedulerThread* scheduler)
{
    const NCAConfig& config = scheduler->config;
    if (config._webServerType == QLatin1String("iis"))
        return;
    QString error;
    QString file;
    NCAVhost::VALID_RC rc = NCAVhost::RC_VALID;
    if (!canRunConfigTest(config, error, rc, file)) {
        KLOG(NCA_LOG, KDebug::KDBG2) << "Server Config test will be skipped." << error;
        KLOG(NCA_LOG, KDebug::KDBG2) << "Running custom test instead";
        runInternalTest(config, config._webServerConfigFile, rc, error);
        if (rc != NCAVhost::RC_INVALID) {
            KLOG(NCA_LOG, KDebug::KDBG3) << "Custom test passed successfully";
        } else {
            KLOG(NCA_LOG, KDebug::KWARNING) << "Custom test failed:" << error;
            raiseConfigTestFailed(scheduler, error);
        }
        return;
    }
    error.clear();
    const NCAVhost::VALID_RC verdict =
        NCAVhost::isValid(static_cast<NCAVhost::ERROR_REPORTING_LEVEL>(config.getWebserverErrorReportingLevel()),
                          config._serverInfo, config.getApacheCtl(), error, NCA_LOG);
    if (verdict == NCAVhost::RC_INVALID)
        raiseConfigTestFailed(scheduler, error);
}

bool KCheckIsWebServerAliveTask::canRunConfigTest(const NCAConfig& config, QString& error, NCAVhost::VALID_RC& rc,
                                                  QString& file)
{
    error.clear();
    file.clear();
    rc = NCAVhost::RC_VALID;
    const QString configFile = config._webServerConfigFile;
    try {
        QSharedPointer<NCAWebServerParser> parser = parserFor(config, configFile);
        checkReadable(*parser, configFile);
        // The parse of the cycle before serves while no file it read has changed.
        NCAWebServerConfCache::shared().vhosts(configFile, config._serverInfo, NCA_LOG,
                                               QFileInfo(config._webServerConfigFile).absolutePath(), 0);
    } catch (const KFileNotFoundException& e) {
        rc = NCAVhost::RC_FILE_NOT_FOUND;
        error = QString::fromLocal8Bit(e.what());
        file = configFile;
        return false;
    } catch (const KFileOpenException& e) {
        rc = NCAVhost::RC_FILE_OPEN_ERROR;
        error = QString::fromLocal8Bit(e.what());
        file = configFile;
        return false;
    } catch (const std::exception& e) {
        // The web server's own test judges anything else.
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCATask::canRunConfigTest():" << e.what();
    }
    return true;
}

void KCheckIsWebServerAliveTask::runInternalTest(const NCAConfig& config, const QString& file, NCAVhost::VALID_RC& rc,
                                                 QString& error)
{
    rc = NCAVhost::RC_VALID;
    error.clear();
    KLOG(NCA_LOG, KDebug::KDBG2) << "Running custom test on file:" << file;
    try {
        QSharedPointer<NCAWebServerParser> parser = parserFor(config, file);
        checkReadable(*parser, file);
        parser->parse(0);
        if (parser->vhosts.empty()) {
            rc = NCAVhost::RC_INVALID;
            error = QStringLiteral("Could not find any vhost. Maybe a missing '}'?");
        }
    } catch (const KException& e) {
        rc = NCAVhost::RC_INVALID;
        error = QString::fromLocal8Bit(e.what());
    } catch (...) {
        rc = NCAVhost::RC_INVALID;
        error = QStringLiteral("Parse Error");
    }
}
