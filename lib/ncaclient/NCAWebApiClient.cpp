#include "NCAWebApiClient.h"

#include "KDMonitorRuleXmlContentHandler.h"
#include "KDPageCacheRuleXmlContentHandler.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KScanDir.h"
#include "KWebApi.h"
#include "KXmlNestingCheck.h"

#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtXml/QXmlSimpleReader>
#include <QtSql/QSqlError>

#include <mutex>

namespace {

const QString DEFAULT_ADDRESS = QStringLiteral("127.0.0.1:10081");

// Settings files may carry sections; then the keys are read in the first one.
class SettingsFile
{
public:
    SettingsFile(KDebug::StreamId log, const QString& path) : _reader(log), _path(path)
    {
        _reader.addFile(path);
        _reader.scan();
        QStringList sections = _reader.getListOfSections(path);
        sections.removeAll(QString());
        std::sort(sections.begin(), sections.end());
        if (!sections.isEmpty())
            _section = sections.first();
    }

    QString text(const QString& key) const
    {
        QString value;
        _reader.getStringValueTrimmed(_section, key, _path, value);
        return value;
    }

    qint32 number(const QString& key) const
    {
        bool ok = false;
        const qint32 value = text(key).toInt(&ok, 10);
        return ok ? value : 0;
    }

private:
    KScanDir _reader;
    QString _path;
    QString _section;
};

} // namespace

NCAWebApiClient::NCAWebApiClient(KDebug::StreamId log, const QString& serverAddress, const QString& apiKey,
                                 const QString& confDir, const QString& dataDir)
    : _log(log), _apiKey(apiKey), _serverAddress(serverAddress)
{
    const SettingsFile settings(_log, confDir + QStringLiteral("/kovo_database.ini"));
    _guiDbIniData = GuiDbInitData(dataDir + QStringLiteral("/db"), settings.text(QStringLiteral("kovo.database.type")),
                                  settings.text(QStringLiteral("kovo.database.user")),
                                  settings.text(QStringLiteral("kovo.database.password")),
                                  settings.text(QStringLiteral("kovo.database.host_name")),
                                  settings.text(QStringLiteral("kovo.database.name")),
                                  settings.number(QStringLiteral("kovo.database.port")),
                                  settings.text(QStringLiteral("kovo.database.sqlite_journal_mode")));
    loadWebApiKey();
    KLOG(_log, KDebug::KDBG2) << "Initialized web api client for" << _serverAddress;
}

NCAWebApiClient::~NCAWebApiClient() = default;

bool NCAWebApiClient::loadWebApiKey()
{
    // Until the GUI is installed a node has no GUI database and no call can
    // be made: said once a process for each file (again after it came and went).
    static std::mutex absentLock;
    static QSet<QString> absentFiles;
    const QString guiFile = _guiDbIniData.getDbName();
    _guiDatabaseAbsent = false;
    try {
        // An absent GUI database is not created here: it is the GUI's to create.
        if (_guiDbIniData.getDbType() == QLatin1String("QSQLITE") && !QFile::exists(guiFile)) {
            _guiDatabaseAbsent = true;
            bool first = false;
            {
                std::lock_guard<std::mutex> guard(absentLock);
                if (!absentFiles.contains(guiFile)) {
                    absentFiles.insert(guiFile);
                    first = true;
                }
            }
            if (first)
                KLOG(_log, KDebug::KNOTICE) << "GUI database" << guiFile
                                            << "does not exist (no GUI on this node yet): web API calls wait for it";
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(absentLock);
            absentFiles.remove(guiFile);
        }
        KDb db(&_guiDbIniData);
        if (!db.isInitialized())
            throw KException("Cannot use the GUI database settings");
        KDbConnectionPtr connection = db.getTemporaryConnection();
        if (!connection)
            throw KException("No connection to the GUI database");
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.prepare(QStringLiteral("select HASH from GUI_WEBAPI_KEYS where NAME = :name"));
        query.bindValue(QStringLiteral(":name"), _apiKey);
        if (!query.exec())
            throw KException(query.lastError().text());
        if (query.next()) {
            _apiHashKey = query.value(0).toString();
            return true;
        }
        KLOG(_log, KDebug::KWARNING) << "Failed to find hash key for" << _apiKey;
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "error reading key" << e.what();
    }
    return false;
}

QString NCAWebApiClient::doGetWebAPIAdderss() const
{
    return _serverAddress.isEmpty() ? DEFAULT_ADDRESS : _serverAddress;
}

bool NCAWebApiClient::isApiError(const KWebApiResponse& response)
{
    return response.documentElement().tagName() == QLatin1String("kovoServerAPIResponse");
}

QString NCAWebApiClient::errorMessage(const KWebApiResponse& response)
{
    return response.getErrorMessage();
}

QString NCAWebApiClient::body(const KWebApiResponse& response)
{
    return response.toString(1);
}

bool NCAWebApiClient::canSend(const char* action) const
{
    if (!_apiHashKey.isEmpty())
        return true;
    KLOG(_log, KDebug::KERROR) << "No web API key loaded for" << _apiKey << ":" << action << "not sent";
    return false;
}

bool NCAWebApiClient::canSendRules(const char* action, bool ignoreFailures) const
{
    if (canSend(action))
        return true;
    if (!ignoreFailures)
        throw KException(QStringLiteral("No web API key loaded for %1: %2 not sent").arg(_apiKey, QLatin1String(action)));
    return false;
}

size_t NCAWebApiClient::applyMonitorRule(const QString& rulesFile, qint32 appId, bool notifyChange,
                                         bool ignoreFailures)
{
    if (!QFile::exists(rulesFile))
        return 0;
    QFile file(rulesFile);
    if (!file.open(QIODevice::ReadOnly)) {
        KLOG(_log, KDebug::KERROR) << "Can't open rules file" << rulesFile << "." << file.errorString();
        return 0;
    }

    // A package's file: the reader recurses with its nesting, and a more
    // lenient reader than the check could be led past a fault into it.
    const QByteArray text = file.readAll();
    QString refused;
    int line = 0;
    if (KXmlNestingCheck::check(text, &refused, &line) != KXmlNestingCheck::Readable) {
        KLOG(_log, KDebug::KERROR) << "Refused rules file" << rulesFile << ":" << KXmlNestingCheck::describe(refused, line);
        return 0;
    }
    KDMonitorRuleXmlContentHandler handler(appId);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QXmlInputSource source;
    source.setData(text);
    QXmlSimpleReader reader;
    reader.setContentHandler(&handler);
    reader.parse(&source);
    QT_WARNING_POP
    const KDMonitorRuleXmlContentHandler::RulesList_t& rules = handler.getPosts();
    if (rules.isEmpty() || !canSendRules("monitorSetRule", ignoreFailures))
        return 0;

    KWebApi webApi(doGetWebAPIAdderss(), _apiKey, _apiHashKey);
    size_t sent = 0;
    for (const auto& rule : rules) {
        QByteArray form = rule.second;
        form += "&notifySelfOnly=1";
        form += notifyChange ? "&notifyChange=1" : "&notifyChange=0";
        form += "&acceptDuplicate=TRUE";

        KWebApi::ApiParams_t fields;
        for (const QByteArray& piece : form.split('&')) {
            const QList<QByteArray> parts = piece.split('=');
            if (parts.size() != 2)
                continue;
            QByteArray name = parts.at(0);
            name.replace("%5B", "[").replace("%5D", "]");
            fields.append(qMakePair(name, parts.at(1)));
        }

        const KWebApiResponse response = webApi.post(KWebApi::monitorSetRule, fields);
        if (response.getStatus() == 200) {
            KLOG(_log, KDebug::KDBG2) << "Rule" << QStringLiteral("\"%1\"").arg(rule.first) << "was successfully set";
        } else if (ignoreFailures && response.getStatus() == 401) {
            KLOG(_log, KDebug::KDBG1) << "Status" << response.getStatus() << "was ignored";
        } else if (isApiError(response)) {
            const QString text = QStringLiteral("Error while posting rule '%1' : %2").arg(rule.first, errorMessage(response));
            KLOG(_log, KDebug::KERROR) << text;
            KLOG(_log, KDebug::KDBG2) << "webAPI response body::" << body(response);
            throw KException(text);
        } else {
            KLOG(_log, KDebug::KERROR) << "Bad response from WebAPI:" << errorMessage(response);
            KLOG(_log, KDebug::KDBG2) << "webAPI response body::" << body(response);
        }
        ++sent;
    }
    return sent;
}

size_t NCAWebApiClient::applyPageCacheRule(const QString& rulesFile, qint32 appId, bool notifyChange,
                                           bool ignoreFailures)
{
    KDPageCacheRuleXmlContentHandler handler(rulesFile, appId);
    handler.parseRules();
    const KDPageCacheRuleXmlContentHandler::RulesList_t& rules = handler.getPosts();
    const KWebApi::type action = appId == -1 ? KWebApi::pagecacheSaveRule : KWebApi::pagecacheSaveApplicationRule;
    if (rules.isEmpty() || !canSendRules(appId == -1 ? "pagecacheSaveRule" : "pagecacheSaveApplicationRule",
                                         ignoreFailures))
        return 0;

    KWebApi webApi(doGetWebAPIAdderss(), _apiKey, _apiHashKey);
    size_t sent = 0;
    for (const KDPageCacheRuleXmlContentHandler::Rule_t& rule : rules) {
        KWebApi::ApiParams_t fields = rule;
        fields.append(qMakePair(QByteArray("notifySelfOnly"), QByteArray("1")));
        fields.append(qMakePair(QByteArray("notifyChange"), notifyChange ? QByteArray("1") : QByteArray("0")));
        QString args;
        for (const auto& field : fields)
            args += QLatin1Char(' ') + QString::fromLocal8Bit(field.first) + QLatin1Char('=') +
                    QString::fromLocal8Bit(field.second);
        KLOG(_log, KDebug::KDBG1) << "Posting pagecacheSaveRule with args" << args;

        const KWebApiResponse response = webApi.post(action, fields);
        if (response.getStatus() == 200) {
            KLOG(_log, KDebug::KDBG1) << "Rule was successfully set";
        } else if (ignoreFailures && response.getStatus() == 401) {
            KLOG(_log, KDebug::KDBG1) << "Status" << response.getStatus() << "was ignored";
        } else if (isApiError(response)) {
            KLOG(_log, KDebug::KERROR) << "Error while posting rule:" << errorMessage(response);
            KLOG(_log, KDebug::KDBG2) << "webAPI response body::" << body(response);
            throw KException("Error while saving Page Cache rules");
        } else {
            KLOG(_log, KDebug::KERROR) << "Bad response from WebAPI:" << errorMessage(response);
            KLOG(_log, KDebug::KDBG2) << "webAPI response body::" << body(response);
            throw KException("Error while attempting to save Page Cache rules");
        }
        ++sent;
    }
    return sent;
}

void NCAWebApiClient::sendNotification(const QString& type, const QString& uiWebServerIP, const QByteArray& extraData)
{
    if (_serverAddress.count(QLatin1Char(':')) != 1)
        throw KException("Invalid server address provided in NCAWebApiClient. Expected <IP:PORT>");
    if (!canSend("sendNotification"))
        return;

    KWebApi::ApiParams_t fields;
    fields.append(qMakePair(QByteArray("extra_data"), extraData));
    fields.append(qMakePair(QByteArray("type"), type.toLocal8Bit()));
    fields.append(qMakePair(QByteArray("ip"), uiWebServerIP.toLocal8Bit()));
    KLOG(_log, KDebug::KDBG1) << "WebAPI params:"
                              << "extra_data:" << extraData << "type:" << type << "ip:" << uiWebServerIP
                              << "UI address:" << uiWebServerIP;

    KWebApi webApi(_serverAddress, _apiKey, _apiHashKey);
    const KWebApiResponse response = webApi.post(KWebApi::sendNotification, fields);
    if (response.getStatus() == 200) {
        KLOG(_log, KDebug::KDBG1) << "Notification sent!";
        KLOG(_log, KDebug::KDBG2) << body(response);
        return;
    }
    KLOG(_log, KDebug::KDBG2) << "Error: Bad response from WebAPI:" << errorMessage(response);
    KLOG(_log, KDebug::KDBG2) << "Error: webAPI response body::" << body(response);
}

void NCAWebApiClient::exportConfiguration(const QString& snapshotName)
{
    if (!canSend("configurationExport"))
        return;
    KWebApi::ApiParams_t fields;
    fields.append(qMakePair(QByteArray("snapshotName"), snapshotName.toLocal8Bit()));

    KWebApi webApi(doGetWebAPIAdderss(), _apiKey, _apiHashKey);
    const KWebApiResponse response = webApi.get(KWebApi::configurationExport, fields);
    if (response.getStatus() == 200)
        return;
    if (isApiError(response)) {
        KLOG(_log, KDebug::KDBG1) << "Error while calling 'configurationExport' WebAPI:" << errorMessage(response);
        KLOG(_log, KDebug::KDBG1) << "webAPI response body::" << body(response);
    } else {
        KLOG(_log, KDebug::KDBG1) << "Bad response from WebAPI:" << errorMessage(response);
        KLOG(_log, KDebug::KDBG1) << "webAPI response body:" << body(response);
    }
}

qint32 NCAWebApiClient::applicationSynchronize(qint32 appId, qint32 nodeId)
{
    if (!canSend("applicationSynchronize"))
        return 0;
    KWebApi::ApiParams_t fields;
    fields.append(qMakePair(QByteArray("appId"), QByteArray::number(appId)));
    fields.append(qMakePair(QByteArray("servers[0]"), QByteArray::number(nodeId)));

    const QString address = doGetWebAPIAdderss();
    KWebApi webApi(address, _apiKey, _apiHashKey);
    const KWebApiResponse response = webApi.post(KWebApi::applicationSynchronize, fields);
    const qint32 status = response.getStatus();
    KLOG(_log, KDebug::KDBG2) << "NCAWebApiClient::applicationSynchronize: received status" << status << "from"
                              << address;
    // Any 2xx the GUI gives (200, 201, 204) means the application was queued.
    if (QByteArray::number(status).startsWith("20")) {
        KLOG(_log, KDebug::KDBG2) << "Application" << appId << "was sent to synchronize";
    } else if (isApiError(response)) {
        KLOG(_log, KDebug::KERROR) << "Error while synchronizing app" << appId << "." << errorMessage(response);
        KLOG(_log, KDebug::KDBG2) << "webAPI response body::" << body(response);
    } else {
        KLOG(_log, KDebug::KERROR) << "Bad response from WebAPI:" << errorMessage(response);
        KLOG(_log, KDebug::KDBG2) << "webAPI response body::" << body(response);
    }
    return status;
}

void NCAWebApiClient::sendEmail(const QString& templateName, const QString& to, const QString& toName,
                                const QString& from, const QString& fromName, const QString& subject,
                                const QString& replyTo, const QString& /*headers*/, const TemplateParams_t& params)
{
    if (!canSend("emailSend"))
        return;
    KWebApi::ApiParams_t fields;
    fields.append(qMakePair(QByteArray("templateName"), templateName.toLocal8Bit()));
    fields.append(qMakePair(QByteArray("to"), to.toLocal8Bit()));
    fields.append(qMakePair(QByteArray("toName"), toName.toLocal8Bit()));
    fields.append(qMakePair(QByteArray("from"), from.toLocal8Bit()));
    fields.append(qMakePair(QByteArray("fromName"), fromName.toLocal8Bit()));
    fields.append(qMakePair(QByteArray("subject"), subject.toLocal8Bit()));
    fields.append(qMakePair(QByteArray("replyTo"), replyTo.toLocal8Bit()));
    for (const QPair<QByteArray, QByteArray>& param : params) {
        const QString name = QString::fromLatin1(param.first.constData());
        fields.append(qMakePair(QStringLiteral("templateParams[%1]").arg(name).toLatin1(), param.second));
    }

    KWebApi webApi(doGetWebAPIAdderss(), _apiKey, _apiHashKey);
    const KWebApiResponse response = webApi.post(KWebApi::emailSend, fields);
    if (response.getStatus() == 200)
        return;
    if (isApiError(response))
        KLOG(_log, KDebug::KERROR) << errorMessage(response);
    else
        KLOG(_log, KDebug::KERROR) << "Bad response from WebAPI:" << errorMessage(response);
    KLOG(_log, KDebug::KDBG1) << "webAPI response body::" << body(response);
}
