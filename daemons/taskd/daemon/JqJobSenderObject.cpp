#include "JqJobSenderObject.h"

#include "JqCliJobMonitor.h"
#include "JqCliJobWrapper.h"
#include "JqCliProcess.h"
#include "JqCliStatusMessage.h"
#include "JqCliStatusServer.h"
#include "JqConfig.h"
#include "JqDb.h"
#include "JqHttpJobWrapper.h"
#include "KJSONRoot.h"
#include "KovoServerInfo.h"
#include "JqLog.h"
#include "JqQtScheduler.h"
#include "JqRequestMonitor.h"
#include "JqScheduler.h"
#include "KException.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>

#include <memory>

#include <signal.h>

namespace
{
JqJobSenderObject* _jobsExecutions = nullptr;
QThread* _jobsExecutionsThread = nullptr;

JqConfig* config()
{
    return JqConfig::instance();
}
} // namespace

JqJobSenderObject::JqJobSenderObject(bool storeJobOutput, bool storeOnlyFailedJobsOutput)
    : _storeJobOutput(storeJobOutput)
    , _storeOnlyFailedJobsOutput(storeOnlyFailedJobsOutput)
{
    _statusServer = new JqCliStatusServer(JQ, config()->installDir(), [this](JqCliStatusMessage* message) {
        QMetaObject::invokeMethod(this, [this, message] { onNewCliStatusMessage(message); }, Qt::QueuedConnection);
    });
    _statusThread = new QThread;
    _statusServer->moveToThread(_statusThread);
    QObject::connect(_statusThread, &QThread::started, _statusServer, [this] { _statusServer->onStarted(); });
    // However the daemon ends (a stop, a start that failed later on), the
    // status thread's end takes the socket file it bound with it.
    JqCliStatusServer* server = _statusServer;
    QObject::connect(
        _statusThread, &QThread::finished, server, [server] { server->removeOwnSocket(); }, Qt::DirectConnection);
    _statusThread->start();
}

JqJobSenderObject::~JqJobSenderObject()
{
    if (_statusThread) {
        _statusThread->quit();
        _statusThread->wait(5000);
    }

    delete _manager;
    delete _ignoringManager;
}

void JqJobSenderObject::startThreads(bool storeJobOutput, bool storeOnlyFailedJobsOutput)
{
    if (_jobsExecutions)
        return;
    _jobsExecutions = new JqJobSenderObject(storeJobOutput, storeOnlyFailedJobsOutput);
    _jobsExecutionsThread = new QThread;
    _jobsExecutions->moveToThread(_jobsExecutionsThread);
    _jobsExecutionsThread->start(QThread::InheritPriority);
    JqQtScheduler::start();
    while (!_jobsExecutionsThread->isRunning() || !JqQtScheduler::thread()->isRunning())
        QThread::msleep(10);
}

void JqJobSenderObject::stopThreads()
{
    if (!_jobsExecutionsThread)
        return;
    // Job processes end before the threads do, so that no job runs on
    // unwatched while the database puts it back to pending.
    if (_jobsExecutionsThread->isRunning())
        QMetaObject::invokeMethod(
            _jobsExecutions, [] { _jobsExecutions->terminateCliJobs(5000); }, Qt::BlockingQueuedConnection);
    if (_jobsExecutions->_statusThread) {
        _jobsExecutions->_statusThread->quit();
        _jobsExecutions->_statusThread->wait(5000);
    }
    _jobsExecutionsThread->quit();
    _jobsExecutionsThread->wait(5000);
    JqQtScheduler::stop();
}

JqJobSenderObject* JqJobSenderObject::instance()
{
    return _jobsExecutions;
}

void JqJobSenderObject::putNewHttpJob(JqHttpJobWrapper* wrapper)
{
    QMetaObject::invokeMethod(this, [this, wrapper] { doSendHttpJobs(wrapper); }, Qt::QueuedConnection);
}

void JqJobSenderObject::signalJobAborted(qlonglong id)
{
    if (JqQtScheduler* rescheduler = JqQtScheduler::instance())
        rescheduler->postJobAborted(id);
}

void JqJobSenderObject::signalJobRequestFinished()
{
    if (JqQtScheduler* rescheduler = JqQtScheduler::instance())
        rescheduler->postJobRequestFinished(new QDateTime(QDateTime::currentDateTime()));
}

void JqJobSenderObject::signalJobSuspendedForReschedule(int delay, qlonglong id)
{
    if (JqQtScheduler* rescheduler = JqQtScheduler::instance())
        rescheduler->postJobSuspendedForReschedule(delay, id);
}

void JqJobSenderObject::setupHeaders(QNetworkRequest& request, JqHttpJobWrapper* wrapper)
{
    const JqJob& job = wrapper->job;
    const QByteArray text = job.redirectUrl.isEmpty() ? job.script : job.redirectUrl;
    const QUrl url(QString::fromUtf8(text), QUrl::TolerantMode);
    request.setUrl(url);
    if (job.script.contains("https"))
        request.setSslConfiguration(QSslConfiguration::defaultConfiguration());

    // The job's own lines, "Name:value" each; a line without a colon or
    // with a second one is dropped.
    if (job.httpHeaders.size() >= 2) {
        const QString headers = QString::fromLocal8Bit(job.httpHeaders.left(job.httpHeaders.size() - 2));
        for (const QString& line : headers.split(QStringLiteral("\r\n"))) {
            const QStringList parts = line.split(QLatin1Char(':'));
            if (parts.size() != 2)
                continue;
            KLOG(JQ, KDebug::KDBG3) << "Header-Key:" << parts.at(0) << "Header-Value:" << parts.at(1);
            request.setRawHeader(parts.at(0).toLocal8Bit(), parts.at(1).toLocal8Bit());
        }
    }

    const bool https = url.scheme() == QLatin1String("https");
    const QByteArray host = url.host(QUrl::FullyDecoded).toLatin1();
    const int port = url.port(https ? 443 : 80);
    KLOG(JQ, KDebug::KDBG2) << (https ? "Making a job HTTPS request" : "Making a job HTTP request") << url.toString();
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setRawHeader("Accept", "*/*");
    request.setRawHeader("Connection", "close");
    request.setRawHeader("User-Agent", "Kovo Server Job Queue/2019.0.0");
    request.setRawHeader("X-Kovo-Job-ID", QByteArray::number(job.id));
    request.setRawHeader("X-Kovo-Job-Timeout", QByteArray::number(wrapper->timeLimit));
    request.setRawHeader("Host", host + ':' + QByteArray::number(port));
}

QNetworkAccessManager* JqJobSenderObject::manager(bool ignoringSslErrors)
{
    // Requests that ignore certificate errors get a manager of their own:
    // the ignoring reaches the connections a manager shares between
    // requests to one server, and would let verifying jobs through.
    QNetworkAccessManager*& manager = ignoringSslErrors ? _ignoringManager : _manager;
    if (!manager) {
        manager = new QNetworkAccessManager(this);
        QObject::connect(manager, &QNetworkAccessManager::finished, this,
                         [this](QNetworkReply* reply) { handleFinishedJobs(reply); });
    }
    return manager;
}

void JqJobSenderObject::doSendHttpJobs(JqHttpJobWrapper* wrapper)
{
    const int own = wrapper->job.validateSsl;
    JQ_VALIDATE_SSL mode;
    if (own != 0 && own != -1)
        mode = JQ_VALIDATE_SSL(own);
    else
        mode = config()->getBoolValue("validate_ssl") ? JQ_VALIDATE_SSL_VERIFY : JQ_VALIDATE_SSL_IGNORE;
    wrapper->timeLimit = wrapper->job.timeout;
    QNetworkRequest request{QUrl()};
    QSslConfiguration tls = request.sslConfiguration();
    // An empty list would leave nothing to verify against: Qt's own CAs then.
    if (!wrapper->caCertificates.isEmpty())
        tls.setCaCertificates(wrapper->caCertificates);
    request.setSslConfiguration(tls);
    setupHeaders(request, wrapper);
    if (!wrapper->caCertificates.isEmpty()) {
        QSslConfiguration own = request.sslConfiguration();
        own.setCaCertificates(wrapper->caCertificates);
        request.setSslConfiguration(own);
    }
    request.setRawHeader("Content-Length", QByteArray::number(wrapper->job.vars.size()));
    QNetworkReply* reply = manager(mode == JQ_VALIDATE_SSL_IGNORE)->post(request, wrapper->job.vars);
    if (!wrapper->caCertificates.isEmpty()) {
        QSslConfiguration own = reply->sslConfiguration();
        own.setCaCertificates(wrapper->caCertificates);
        reply->setSslConfiguration(own);
    }
    KLOG(JQ, KDebug::KDBG3) << "Adding reply for job" << wrapper->job.id;
    wrapper->timeLimit *= 1000;
    _httpJobs.insert(reply, wrapper);
    const qint32 connection = qint32(config()->getNumValue("connection_timeout") * 1000);
    const qint32 read = qint32(config()->getNumValue("client_read_timeout") * 1000);
    const qint32 write = qint32(config()->getNumValue("client_write_timeout") * 1000);
    auto* monitor = new JqRequestMonitor(reply, connection, wrapper->timeLimit, read, write, mode);
    monitor->startTimings();
    _requestMonitors.insert(reply, monitor);
}

void JqJobSenderObject::handleFinishedJobs(QNetworkReply* reply)
{
    KLOG(JQ, KDebug::KDBG2) << "JqJobSenderObject::handleFinishedJobs for job" << reply->url().toString();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray output = "HTTP/1.1 " + QByteArray::number(status) + ' '
        + reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray() + "\r\n";
    QMap<QByteArray, QByteArray> headers;
    for (const QNetworkReply::RawHeaderPair& pair : reply->rawHeaderPairs()) {
        KLOG(JQ, KDebug::KDBG3) << pair.first << "  =   " << pair.second;
        output += pair.first + ": " + pair.second + "\r\n";
        headers.insert(pair.first, pair.second);
    }
    output += "\r\n";
    if (_storeJobOutput)
        output += reply->readAll();

    JqHttpJobWrapper* wrapper = _httpJobs.take(reply);
    JqRequestMonitor* monitor = _requestMonitors.take(reply);
    if (!wrapper) {
        KLOG(JQ, KDebug::KERROR) << "Cannot locate job for reply" << reply->url().toString();
        if (monitor) {
            monitor->resetReply();
            delete monitor;
        }
        reply->deleteLater();
        return;
    }
    const qint64 id = wrapper->job.id;
    const int retryCount = wrapper->retryCount;
    const qint64 retryTimeout = wrapper->retryTimeout;
    delete wrapper;

    if (status > 300 && status < 400 && status != 304) {
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        try {
            JqScheduler::handleRedirection(long(id), status, target);
        } catch (const KException& e) {
            KLOG(JQ, KDebug::KERROR) << "Redirection error: (jobId=" << id << ") " << e.what();
        }
        KLOG(JQ, KDebug::KDBG2) << "Job" << id << "redirect code " << status;
        if (monitor) {
            monitor->resetReply();
            delete monitor;
        }
        reply->deleteLater();
        return;
    }

    QString error;
    if (monitor) {
        error = monitor->errorString();
        bool retryLater = false;
        try {
            if (!monitor->isTimeout())
                JqScheduler::httpJobCompletedFromQt(long(id), retryCount, int(retryTimeout), status, output, error,
                                                    headers, &retryLater);
            else
                JqScheduler::httpJobTimeoutQt(long(id));
        } catch (const KException& e) {
            KLOG(JQ, KDebug::KERROR) << "Handling the answer of job" << id << "failed:" << e.what();
        }
        if (retryLater)
            signalJobSuspendedForReschedule(int(retryTimeout), id);
        monitor->resetReply();
        delete monitor;
    } else {
        KLOG(JQ, KDebug::KWARNING) << "Cannot find request monitor";
    }
    if (error.isEmpty())
        error = reply->errorString();
    KLOG(JQ, KDebug::KDBG2) << "Response for jobId number - " << id;
    KLOG(JQ, KDebug::KDBG3) << "Output : " << output.left(100) + "...";
    KLOG(JQ, KDebug::KDBG2) << "Status code : " << status;
    KLOG(JQ, KDebug::KDBG2) << "Error string : " << error;
    reply->deleteLater();
    KLOG(JQ, KDebug::KDBG2) << "Done handling request for job" << id;
    signalJobRequestFinished();
}

// --- Command-line jobs ------------------------------------------------------------

void JqJobSenderObject::putNewCliJob(JqCliJobWrapper* wrapper)
{
    QMetaObject::invokeMethod(this, [this, wrapper] { doSendCliJobs(wrapper); }, Qt::QueuedConnection);
}

bool JqJobSenderObject::isConfiguredPhpBinary(const QString& path)
{
    const QString wanted = QFileInfo(path).canonicalFilePath();
    if (wanted.isEmpty())
        return false;
    KovoServerInfo info(config()->installDir(), QString());
    QStringList versions = info.getAvailablePHPVersions();
    versions.prepend(QString());
    for (const QString& version : versions) {
        const QString candidate = QFileInfo(info.getPHPCli(version)).canonicalFilePath();
        if (!candidate.isEmpty() && candidate == wanted)
            return true;
    }
    return false;
}

void JqJobSenderObject::refuseCliJob(JqCliJobWrapper* wrapper, const QString& reason)
{
    KLOG(JQ, KDebug::KWARNING) << "Job" << wrapper->job.id << "refused:" << reason;
    try {
        JqDb::failJob(long(wrapper->job.id), wrapper->job.hasSuccessors, JqJob::STATUS_FAILED_TO_START, QString(),
                      reason);
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << "Cannot fail job" << wrapper->job.id << ":" << e.what();
    }
    delete wrapper;
    signalJobRequestFinished();
}

void JqJobSenderObject::doSendCliJobs(JqCliJobWrapper* wrapper)
{
    if (!_idleTimer) {
        _idleTimer = new QTimer(this);
        QObject::connect(_idleTimer, &QTimer::timeout, this, [this] {
            try {
                doCheckAbortedJobs();
                doCheckCliJobsMessages();
            } catch (const KException& e) {
                KLOG(JQ, KDebug::KERROR) << "Checking command-line jobs failed:" << e.what();
            }
        });
        _idleTimer->start(1000);
    }
    const JqJob& job = wrapper->job;
    const bool php = job.type == JqJob::TYPE_PHP_CLI;
    // The client names the program: only the installation's own PHP
    // binaries may stand in for the default one.
    if (!job.executable.isEmpty() && !isConfiguredPhpBinary(job.executable)) {
        refuseCliJob(wrapper, QStringLiteral("Executable %1 is not one of the configured PHP binaries").arg(job.executable));
        return;
    }

    KovoServerInfo info(config()->installDir(), QString());
    auto* process = new JqCliProcess(this, info.getHttpdUid(), info.getHttpdGid());
    if (php)
        KLOG(JQ, KDebug::KDBG2) << "About to start job" << wrapper->getExecutable() << job.script;
    else
        KLOG(JQ, KDebug::KDBG2) << "About to start job" << job.script;

    QStringList environment = job.env;
    environment << QStringLiteral("X-Kovo-Job-ID=%1").arg(job.id);
    KLOG(JQ, KDebug::KDBG2) << "Adding environment params:"
                            << QStringLiteral("(%1)").arg(environment.join(QStringLiteral(", ")));
    // The daemon's own variables come last and so win over the job's.
    environment << QProcess::systemEnvironment();
    process->setEnvironment(environment);
    if (!job.workingDir.isEmpty()) {
        KLOG(JQ, KDebug::KDBG2) << "Setting working dir:" << job.workingDir;
        process->setWorkingDirectory(job.workingDir);
    }

    wrapper->process = process;
    if (JqCliJobWrapper* old = _cliJobs.value(job.id, nullptr))
        if (old != wrapper)
            delete old;
    _cliJobs.insert(job.id, wrapper);
    process->stateChangedHandler = [this, id = job.id](QProcess::ProcessState state) {
        handleProcStateChanged(id, int(state));
    };
    process->endedHandler = [this] { processCompletedCliProcs(); };

    QStringList arguments;
    if (php && !job.script.isEmpty())
        arguments << QString::fromUtf8(job.script);
    if (job.type != JqJob::TYPE_CLI && !job.vars.isEmpty()) {
        try {
            KJSONRoot root(job.vars);
            const KJSONElement top = root.toElement();
            if (top.isArray())
                for (int i = 0; i < top.arraySize(); ++i)
                    arguments << top.arrayItem(i).toString();
            KLOG(JQ, KDebug::KDBG2) << "Job argv:" << QStringLiteral("(%1)").arg(arguments.join(QStringLiteral(", ")));
        } catch (const KException&) {
            KLOG(JQ, KDebug::KERROR) << "Job" << job.id << "has invalid params:" << job.vars;
        }
    }

    auto* monitor = new JqCliJobMonitor(process, job.timeout * 1000);
    _cliMonitors.insert(job.id, monitor);
    if (job.timeout * 1000 > 0)
        monitor->startTimings();

    if (php) {
        KLOG(JQ, KDebug::KDBG1) << "PHP Cli job" << wrapper->getExecutable() << arguments.join(QLatin1Char(','))
                                << "started..";
        process->start(wrapper->getExecutable(), arguments);
    } else {
        KLOG(JQ, KDebug::KDBG1) << "Cli job" << job.script << arguments.join(QLatin1Char(',')) << "started..";
        if (arguments.isEmpty()) {
            // The script is the whole command line, split at blanks outside
            // double quotes; no shell.
            QStringList words = QProcess::splitCommand(QString::fromUtf8(job.script));
            const QString program = words.isEmpty() ? QString() : words.takeFirst();
            process->start(program, words);
        } else
            process->start(QString::fromUtf8(job.script), arguments);
    }
}

void JqJobSenderObject::handleProcStateChanged(qint64 id, int state)
{
    const char* names[] = {"Not Running", "Starting", "Running"};
    const QString name = state >= 0 && state <= 2 ? QString::fromLatin1(names[state])
                                                  : QStringLiteral("Unknown %1").arg(state);
    // The job whose process changed, not every running job: one line per
    // change rather than one per running job, which flooded the log.
    KLOG(JQ, KDebug::KDBG2) << "Cli job" << id << "is now in state:" << name;
}

void JqJobSenderObject::processCompletedCliProcs()
{
    // Whatever the ended processes wrote to the status socket is taken in
    // first, so a job's last message counts for its own completion.
    bool anyEnded = false;
    for (JqCliJobWrapper* wrapper : _cliJobs)
        if (wrapper->process->state() == QProcess::NotRunning)
            anyEnded = true;
    if (anyEnded && _statusThread && _statusThread->isRunning()) {
        JqCliStatusServer* server = _statusServer;
        QMetaObject::invokeMethod(server, [server] { server->onCliProcsFinished(); }, Qt::BlockingQueuedConnection);
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }

    for (const qint64 id : _cliJobs.keys()) {
        JqCliJobWrapper* wrapper = _cliJobs.value(id, nullptr);
        if (!wrapper || wrapper->process->state() != QProcess::NotRunning)
            continue;
        // Taken out first: the calls below may bring this pass back.
        _cliJobs.remove(id);
        JqCliProcess* process = wrapper->process;
        QByteArray output = process->readAllStandardOutput();
        QByteArray errorBytes = process->readAllStandardError();
        KLOG(JQ, KDebug::KDBG2) << "Cli job" << id << "finished with status" << process->exitCode() << "and output"
                                << output;
        KLOG(JQ, KDebug::KDBG2) << "Job" << id << "finished with error:" << errorBytes;
        bool retryLater = false;
        if (wrapper->aborted) {
            KLOG(JQ, KDebug::KDBG2) << "Cli job" << id << "was aborted";
        } else if (JqCliJobMonitor* monitor = _cliMonitors.value(id, nullptr)) {
            try {
                if (monitor->errorKind() == JqJobMonitor::NoError) {
                    QString error = QString::fromUtf8(errorBytes);
                    if (error.isEmpty())
                        error = process->errorString();
                    // A time-out is that of a wait of ours (the stop's), never
                    // the job's own fault once it has exited.
                    QProcess::ProcessError processError = process->error();
                    if (processError == QProcess::Timedout && process->exitStatus() == QProcess::NormalExit)
                        processError = QProcess::UnknownError;
                    JqScheduler::cliJobCompleted(wrapper->job, wrapper->retryCount, int(wrapper->retryTimeout),
                                                 processError, process->exitCode(), output, error, &retryLater,
                                                 _cliMessages.value(id));
                } else if (monitor->errorKind() == JqJobMonitor::JobTimeout) {
                    KLOG(JQ, KDebug::KDBG2) << "Cli job" << id << "has timed out with output" << output;
                    JqScheduler::cliJobTimeout(long(id));
                }
            } catch (const KException& e) {
                KLOG(JQ, KDebug::KERROR) << "Handling the end of job" << id << "failed:" << e.what();
            }
            if (retryLater)
                signalJobSuspendedForReschedule(int(wrapper->retryTimeout), id);
        }
        cleanupCliJob(id);
        delete wrapper;
    }
    signalJobRequestFinished();
}

void JqJobSenderObject::cleanupCliJob(qint64 id)
{
    KLOG(JQ, KDebug::KDBG3) << "Cleaning up after cli job" << id;
    if (JqCliJobMonitor* monitor = _cliMonitors.take(id)) {
        monitor->stopTimings();
        monitor->deleteLater();
    }
    cleanupJobMessages(id);
}

void JqJobSenderObject::cleanupJobMessages(qint64 id)
{
    qDeleteAll(_cliMessages.take(id));
}

void JqJobSenderObject::onNewCliStatusMessage(JqCliStatusMessage* message)
{
    // Only jobs running here may be reported on: anyone can reach the
    // socket, and a forged message must not decide another job's outcome.
    if (!_cliJobs.contains(message->jobId)) {
        KLOG(JQ, KDebug::KWARNING) << "Status message for job" << message->jobId
                                   << "which is not a command-line job running here; dropped";
        delete message;
        return;
    }
    _cliMessages[message->jobId].append(message);
}

void JqJobSenderObject::doCheckAbortedJobs()
{
    if (_cliJobs.isEmpty()) {
        KLOG(JQ, KDebug::KDBG2) << "Checking aborted jobs - cli jobs list is empty";
        return;
    }
    QSet<qint64> ids;
    for (auto it = _cliJobs.constBegin(); it != _cliJobs.constEnd(); ++it)
        ids.insert(it.key());
    KLOG(JQ, KDebug::KDBG2) << "Jobs running on this server" << ids.values();
    const QSet<qint64> aborted = JqDb::getAbortedJobsFromList(ids);
    KLOG(JQ, KDebug::KDBG2) << "Aborted jobs" << aborted.values();
    for (const qint64 id : aborted) {
        JqCliJobWrapper* wrapper = _cliJobs.value(id, nullptr);
        if (!wrapper)
            continue;
        KLOG(JQ, KDebug::KDBG1) << "Aborting job CLI process" << wrapper->process->processId();
        wrapper->aborted = true;
        // The whole group: a shell's children die with it.
        wrapper->process->signalGroup(SIGKILL);
        wrapper->process->close();
    }
}

void JqJobSenderObject::doCheckCliJobsMessages()
{
    for (const qint64 id : _cliMessages.keys()) {
        QList<JqCliStatusMessage*>& list = _cliMessages[id];
        KLOG(JQ, KDebug::KDBG3) << "Job" << id << "has" << list.size() << "messages waiting for handling...";
        JqCliProgressMsg* latest = nullptr;
        for (int i = 0; i < list.size();) {
            if (list.at(i)->msgType != JqCliStatusMessage::Progress) {
                ++i;
                continue;
            }
            auto* progress = static_cast<JqCliProgressMsg*>(list.takeAt(i));
            KLOG(JQ, KDebug::KDBG3) << "Job" << progress->jobId << "is reported at" << progress->percentage
                                    << "% with message:" << progress->message;
            delete latest;
            latest = progress;
        }
        if (latest) {
            KLOG(JQ, KDebug::KDBG3) << "Updating DB: Job" << latest->jobId << "is at" << latest->percentage << "%";
            std::unique_ptr<JqCliProgressMsg> held(latest);
            if (list.isEmpty())
                _cliMessages.remove(id);
            JqDb::setJobProgress(held->jobId, held->percentage, held->message);
            continue;
        }
        if (list.isEmpty())
            _cliMessages.remove(id);
    }
}

void JqJobSenderObject::terminateCliJobs(int ms)
{
    if (_idleTimer)
        _idleTimer->stop();
    // A job whose process has already ended has done its work: its end is
    // handled as usual, or the recovery below would run it a second time
    // after the restart. Qt learns of an end from this thread's event loop,
    // which the shutdown's call can come before; the zero wait asks the
    // process itself, with the signals off so no handler runs inside it.
    for (JqCliJobWrapper* wrapper : qAsConst(_cliJobs))
        wrapper->process->endedHandler = nullptr;
    for (JqCliJobWrapper* wrapper : qAsConst(_cliJobs))
        wrapper->process->waitForFinished(0);
    processCompletedCliProcs();
    // The others are taken out of the table first: their ends are not
    // handled (they are still running in the database and go back to
    // pending with the shutdown's recovery).
    const QMap<qint64, JqCliJobWrapper*> jobs = _cliJobs;
    _cliJobs.clear();
    for (JqCliJobWrapper* wrapper : jobs) {
        wrapper->aborted = true;
        KLOG(JQ, KDebug::KDBG1) << "Terminating job" << wrapper->job.id << "process" << wrapper->process->processId();
        wrapper->process->signalGroup(SIGTERM);
    }
    QElapsedTimer timer;
    timer.start();
    for (JqCliJobWrapper* wrapper : jobs)
        wrapper->process->waitForFinished(int(qMax<qint64>(0, ms - timer.elapsed())));
    // A process that exited by itself in the meantime (not by the signal)
    // has done its work as well: handled as usual, not run again.
    QMap<qint64, JqCliJobWrapper*> stopped;
    for (auto it = jobs.constBegin(); it != jobs.constEnd(); ++it) {
        JqCliJobWrapper* wrapper = it.value();
        if (wrapper->process->state() == QProcess::NotRunning && wrapper->process->exitStatus() == QProcess::NormalExit) {
            wrapper->process->signalGroup(SIGKILL);
            wrapper->aborted = false;
            _cliJobs.insert(it.key(), wrapper);
        } else {
            stopped.insert(it.key(), wrapper);
        }
    }
    if (!_cliJobs.isEmpty())
        processCompletedCliProcs();
    for (auto it = stopped.constBegin(); it != stopped.constEnd(); ++it) {
        JqCliJobWrapper* wrapper = it.value();
        if (wrapper->process->state() != QProcess::NotRunning)
            KLOG(JQ, KDebug::KWARNING) << "Job" << it.key() << "did not end in time; killed";
        // What the job started lives on in its group after its own process.
        wrapper->process->signalGroup(SIGKILL);
        wrapper->process->kill();
        wrapper->process->waitForFinished(1000);
        cleanupCliJob(it.key());
        delete wrapper;
    }
}
