#ifndef KMEVENTACTIONCUSTOMURL_H
#define KMEVENTACTIONCUSTOMURL_H

#include "KMEventAction.h"
#include "KMonitorDefines.h"

#include <QtCore/QMutex>
#include <QtCore/QString>

#include <memory>

class KJSONElement;
class KJSONRoot;

/// Posts a JSON description of the event, its issue and its request to the
/// rule's URL as the form fields "EVENT_ID" (the issue id) and "EVENT_DATA".
///
/// The document prepared by `preExecute` (consumer thread) is handed over
/// whole to the next `execute` (actions thread), which owns it while it posts:
/// a new preparation during a slow POST builds a document of its own and
/// never touches the one on the wire.
class KMEventActionCustomUrl : public KMEventAction
{
public:
    explicit KMEventActionCustomUrl(const QString& url);
    ~KMEventActionCustomUrl() override;

    void preExecute(KMEventsReport* eventsReport) override;
    void execute() override;
    KMActionInstructions getActionInstructions() const override;

    const QString& getUrl() const { return _url; }
    /// A copy of the object's plain members; nested objects and arrays are left out.
    static KJSONElement cloneSuperglobal(KJSONElement src);
    /// One backtrace line of the event document.
    static QString backtraceLine(qint8 depth, const QByteArray& className, const QByteArray& functionName,
                                 const QByteArray& fileName, quint16 line);

    static const int POST_TIMEOUT_MS = 10000;

private:
    QString _url;
    // The prepared document and the ids it was built from; guarded by _mutex.
    std::unique_ptr<KJSONRoot> _json;
    IssueId_t _issueId;
    EventId_t _eventId;
    RuleId_t _ruleId;
    QMutex _mutex;
};

#endif // KMEVENTACTIONCUSTOMURL_H
