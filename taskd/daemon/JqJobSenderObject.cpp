#include "JqJobSenderObject.h"

#include "JqConfig.h"
#include "JqHttpJobWrapper.h"
#include "JqLog.h"
#include "JqQtScheduler.h"
#include "JqRequestMonitor.h"
#include "JqScheduler.h"
#include "KException.h"

#include <QtCore/QDateTime>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>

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
}

JqJobSenderObject::~JqJobSenderObject()
{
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
    JqRequestMonitor* monitor = _requestMonitors.value(reply, nullptr);
    if (!wrapper) {
        KLOG(JQ, KDebug::KERROR) << "Cannot locate job for reply" << reply->url().toString();
        if (monitor) {
            monitor->resetReply();
            _requestMonitors.remove(reply);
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
            _requestMonitors.remove(reply);
            delete monitor;
        }
        reply->deleteLater();
        return;
    }

    QString error;
    if (monitor) {
        _requestMonitors.remove(reply);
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
