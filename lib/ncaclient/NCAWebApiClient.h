#ifndef NCAWEBAPICLIENT_H
#define NCAWEBAPICLIENT_H

#include "GuiDbInitData.h"
#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

class KWebApiResponse;

/// Calls the management GUI's web API with requests signed by a named key,
/// whose value it reads once from the GUI's database. A missing key or an
/// unreachable database is logged; requests then go out signed with an empty
/// key value and the GUI's answer tells. Built per unit of work, used by one
/// thread.
class NCAWebApiClient
{
public:
    typedef QList<QPair<QByteArray, QByteArray>> TemplateParams_t;

    NCAWebApiClient(KDebug::StreamId log, const QString& serverAddress, const QString& apiKey,
                    const QString& confDir, const QString& dataDir);
    ~NCAWebApiClient();

    /// Reads the key's value from GUI_WEBAPI_KEYS; true when found.
    bool loadWebApiKey();
    /// The address requests go to: the one given, else the GUI on the local host.
    QString doGetWebAPIAdderss() const;

    /// Has the GUI send a templated mail. `headers` is accepted and not sent.
    /// Failures are logged, never reported to the caller.
    void sendEmail(const QString& templateName, const QString& to, const QString& toName, const QString& from,
                   const QString& fromName, const QString& subject, const QString& replyTo, const QString& headers,
                   const TemplateParams_t& params);

    /// Tells the GUI about a new message-centre entry. Throws KException when
    /// the server address is not IP:PORT; other failures are only logged.
    void sendNotification(const QString& type, const QString& uiWebServerIP, const QByteArray& extraData);
    /// Asks the GUI to export its configuration as a snapshot; failures are logged.
    void exportConfiguration(const QString& snapshotName);
    /// Asks the GUI to synchronize an application to a node; the HTTP status,
    /// 0 when nothing was answered or nothing could be sent.
    qint32 applicationSynchronize(qint32 appId, qint32 nodeId);

    /// Posts every rule of an application's monitor-rules file (appId -1: the
    /// global rules). Returns the number sent; a missing file sends nothing.
    /// Throws KException at the first rule the GUI refuses with an API error.
    size_t applyMonitorRule(const QString& rulesFile, qint32 appId, bool notifyChange, bool ignoreFailures);
    /// Posts every rule of a page-cache rules file. Throws KException at the
    /// first failed reply (a 401 is passed over when failures are ignored).
    size_t applyPageCacheRule(const QString& rulesFile, qint32 appId, bool notifyChange, bool ignoreFailures);

    bool hasApiHashKey() const { return !_apiHashKey.isEmpty(); }
    /// Whether the GUI's SQLite database was missing when the key was read:
    /// no GUI is installed on this node yet.
    bool guiDatabaseAbsent() const { return _guiDatabaseAbsent; }

private:
    NCAWebApiClient(const NCAWebApiClient&) = delete;
    NCAWebApiClient& operator=(const NCAWebApiClient&) = delete;

    /// The reply's error message and its body written out again.
    static QString errorMessage(const KWebApiResponse& response);
    static QString body(const KWebApiResponse& response);
    static bool isApiError(const KWebApiResponse& response);
    /// Without a key value a request cannot be signed: it is not sent, and the
    /// caller is told at ERROR. True when the request may go out.
    bool canSend(const char* action) const;
    /// canSend for the rule posts: unless failures are ignored, an unsent
    /// rule fails the caller's step.
    bool canSendRules(const char* action, bool ignoreFailures) const;

    KDebug::StreamId _log;
    QString _apiKey;
    GuiDbInitData _guiDbIniData;
    QString _serverAddress;
    QString _apiHashKey;
    bool _guiDatabaseAbsent = false;
};

#endif // NCAWEBAPICLIENT_H
