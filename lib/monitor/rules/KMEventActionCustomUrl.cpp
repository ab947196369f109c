#include "KMEventActionCustomUrl.h"

#include "KException.h"
#include "KJSONRoot.h"
#include "KMEventsReport.h"
#include "MonitorLog.h"
#include "KSimpleURL.h"

namespace {

// Event texts are kept as bytes; they are read as UTF-8 up to a first zero byte.
QString text(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData());
}

void appendString(KJSONElement& object, const QString& name, const QString& value)
{
    object.append(KJSONElement(name, value, KJSONElement::String));
}

void appendNumber(KJSONElement& object, const QString& name, qint32 value)
{
    object.append(KJSONElement(name, value, KJSONElement::Number));
}

} // namespace

KMEventActionCustomUrl::KMEventActionCustomUrl(const QString& url)
    : KMEventAction(0), _url(url), _issueId(-1), _eventId(-1), _ruleId(-1)
{
}

KMEventActionCustomUrl::~KMEventActionCustomUrl() = default;

KMActionInstructions KMEventActionCustomUrl::getActionInstructions() const
{
    return KMActionInstructions(true, 0, QByteArray(), _url, 1);
}

QString KMEventActionCustomUrl::backtraceLine(qint8 depth, const QByteArray& className,
                                              const QByteArray& functionName, const QByteArray& fileName,
                                              quint16 line)
{
    if (className.isEmpty())
        return QStringLiteral("%1: %2(), at %3 line %4")
            .arg(QString::number(depth), text(functionName), text(fileName), QString::number(line));
    return QStringLiteral("%1: %2::%3(), at %4 line %5")
        .arg(QString::number(depth), text(className), text(functionName), text(fileName), QString::number(line));
}

KJSONElement KMEventActionCustomUrl::cloneSuperglobal(KJSONElement src)
{
    KJSONElement copy = KJSONElement::createObject(src.getName());
    for (KJSONElement member = src.firstChild(); member.isOk(); member = src.nextChild()) {
        switch (member.getType()) {
        case KJSONElement::False:
        case KJSONElement::True:
        case KJSONElement::Null:
        case KJSONElement::Number:
        case KJSONElement::String:
            copy.append(KJSONElement(member.getName(), member.getValue(), member.getType()));
            break;
        default:
            // A nested object or array (a form field sent as a list) has no value to copy.
            break;
        }
    }
    return copy;
}

void KMEventActionCustomUrl::preExecute(KMEventsReport* eventsReport)
{
    if (!eventsReport || eventsReport->isEmpty())
        return;

    const KMEvent& event = eventsReport->getCurrentEvent();
    {
        QMutexLocker lock(&_mutex);
        // A document that was never posted describes an older event: drop it.
        _json.reset();
        _issueId = event.getClusterIssueId();
        _eventId = event.getEventId();
        _ruleId = event.getMatchedRuleId();
    }
    const IssueId_t issueId = event.getClusterIssueId();
    if (issueId == -1) {
        kDebug1(MON_LOG) << "KMEventActionCustomUrl::preExecute-> Issue Id is -1. Nothing to do";
        return;
    }

    // Built aside and published only when complete: a failure below leaves no
    // half-made document for an execution to post.
    std::unique_ptr<KJSONRoot> json(new KJSONRoot(KJSONElement::Object));
    KJSONElement root = json->toElement();
    appendNumber(root, QStringLiteral("issueId"), issueId);
    appendString(root, QStringLiteral("ruleName"), text(event.getMatchedRuleName()));
    appendString(root, QStringLiteral("eventType"), text(KMonitorDefines::lookupForEventType(event.getEventType())));
    appendString(root, QStringLiteral("severity"), text(KMonitorDefines::lookupForEventSeverity(event.getSeverity())));
    appendString(root, QStringLiteral("url"), text(eventsReport->getRequest().getFullUrl()));
    appendString(root, QStringLiteral("script"), text(event.getLocFileName()));
    appendNumber(root, QStringLiteral("line"), event.getLocLine());
    appendString(root, QStringLiteral("errorString"), text(event.getAttErrorString()));

    KJSONElement backtrace = KJSONElement::createArray(QStringLiteral("backtrace"));
    root.append(backtrace);
    for (const KMPhpEventBacktraceEntry& entry : event.getBacktrace()) {
        backtrace.arrayAppend(KJSONElement(QString(),
                                           backtraceLine(entry._depth, entry._className, entry._functionName,
                                                         entry._fileName, entry._line),
                                           KJSONElement::String));
    }

    KJSONElement superGlobals = KJSONElement::createObject(QStringLiteral("superGlobals"));
    root.append(superGlobals);
    const KJSONRoot superGlobalsDoc(eventsReport->getRequest().getVarExportSuperGlobals());
    // Events without a request (those of the daemons) carry no super-globals
    // text, or none that reads as JSON: they get an empty object.
    {
        try {
            const KJSONElement source = superGlobalsDoc.toElement();
            for (const QString& name : {QStringLiteral("GET"), QStringLiteral("POST"), QStringLiteral("COOKIES"),
                                        QStringLiteral("SERVER")}) {
                if (source.hasObject(name))
                    superGlobals.append(cloneSuperglobal(source.namedObject(name)));
            }
        } catch (const KException&) {
            // The text did not parse: the object stays empty.
        }
    }

    QMutexLocker lock(&_mutex);
    _json = std::move(json);
}

void KMEventActionCustomUrl::execute()
{
    kDebug1(MON_LOG) << "KMEventActionCustomUrl: executing action:" << _url;

    // Take the prepared document over: from here on this execution owns it.
    std::unique_ptr<KJSONRoot> json;
    IssueId_t issueId;
    EventId_t eventId;
    RuleId_t ruleId;
    {
        QMutexLocker lock(&_mutex);
        json = std::move(_json);
        issueId = _issueId;
        eventId = _eventId;
        ruleId = _ruleId;
    }
    if (!json)
        return;

    try {
        // The document carries cookies, form values and server variables: only
        // its ids go to the log.
        kDebug2(MON_LOG) << "Event details:"
                         << "issue" << issueId << "event" << eventId << "rule" << ruleId;
        KSimpleURL client;
        client.addQueryItem("EVENT_ID", QByteArray::number(issueId));
        client.addQueryItem("EVENT_DATA", json->toElement().format(true).toLocal8Bit());
        client.setHeader("Content-type", "application/x-www-form-urlencoded");
        const QByteArray received = client.post(_url, POST_TIMEOUT_MS);
        if (client.getStatus() != 200) {
            kDebugWarning(MON_LOG) << "While executing custom action";
            kDebugWarning(MON_LOG) << client.getErrorString();
        }
        kDebug2(MON_LOG) << "Received:" << received;
        kDebug1(MON_LOG) << "KMEventActionCustomUrl: executing action:" << _url << "... done";
    } catch (const KException& e) {
        kDebugError(MON_LOG) << e.what();
    }
}
