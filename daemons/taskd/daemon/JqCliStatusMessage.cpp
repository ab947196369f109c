#include "JqCliStatusMessage.h"

#include "JqHelpers.h"
#include "KException.h"
#include "KJSONRoot.h"

namespace
{
QByteArray member(const char* name, const QByteArray& value)
{
    return QByteArray(",\"") + name + "\":" + value;
}

QByteArray member(const char* name, const QString& value)
{
    return member(name, jsonString(value.toUtf8()));
}

QByteArray member(const char* name, qint64 value)
{
    return member(name, QByteArray::number(value));
}

/// Reads the members in turn; the first that cannot be read ends the
/// reading and leaves the rest at their defaults.
template <typename Read>
void readMembers(const QByteArray& text, Read read)
{
    try {
        KJSONRoot root(text);
        KJSONElement top = root.toElement();
        read(top);
    } catch (const KException&) {
    }
}

void readJobId(KJSONElement& top, qint64& jobId)
{
    if (top.hasObject(QStringLiteral("jobId")))
        jobId = qint64(top.namedObject(QStringLiteral("jobId")).toDouble());
}

void readInt(KJSONElement& top, const QString& name, int& value)
{
    if (top.hasObject(name))
        value = top.namedObject(name).toInt();
}

void readString(KJSONElement& top, const QString& name, QString& value)
{
    if (top.hasObject(name))
        value = top.namedObject(name).toString();
}
} // namespace

JqCliStatusMessage::~JqCliStatusMessage() = default;

QByteArray JqCliStatusMessage::head() const
{
    return "{\"formatVersion\":" + jsonString(formatVersion.toUtf8()) + member("msgType", qint64(msgType))
        + member("jobId", jobId);
}

QByteArray JqCliConnectionStatusMsg::toJson() const
{
    return head() + member("status", qint64(status)) + member("reason", reason) + '}';
}

JqCliConnectionStatusMsg* JqCliConnectionStatusMsg::fromJson(const QByteArray& text)
{
    auto* message = new JqCliConnectionStatusMsg;
    readMembers(text, [message](KJSONElement& top) {
        readJobId(top, message->jobId);
        readInt(top, QStringLiteral("status"), message->status);
        readString(top, QStringLiteral("reason"), message->reason);
    });
    return message;
}

QByteArray JqCliLogicalResultMsg::toJson() const
{
    return head() + member("filename", filename) + member("line", qint64(line)) + member("reason", reason) + '}';
}

void JqCliLogicalResultMsg::read(const QByteArray& text)
{
    readMembers(text, [this](KJSONElement& top) {
        readJobId(top, jobId);
        readString(top, QStringLiteral("filename"), filename);
        readInt(top, QStringLiteral("line"), line);
        readString(top, QStringLiteral("reason"), reason);
    });
}

JqCliLogicalFailureMsg* JqCliLogicalFailureMsg::fromJson(const QByteArray& text)
{
    auto* message = new JqCliLogicalFailureMsg;
    message->read(text);
    return message;
}

JqCliLogicalSuccessMsg* JqCliLogicalSuccessMsg::fromJson(const QByteArray& text)
{
    auto* message = new JqCliLogicalSuccessMsg;
    message->read(text);
    return message;
}

QByteArray JqCliProgressMsg::toJson() const
{
    return head() + member("percentage", qint64(percentage)) + member("message", message) + '}';
}

JqCliProgressMsg* JqCliProgressMsg::fromJson(const QByteArray& text)
{
    auto* message = new JqCliProgressMsg;
    readMembers(text, [message](KJSONElement& top) {
        readJobId(top, message->jobId);
        readInt(top, QStringLiteral("percentage"), message->percentage);
        readString(top, QStringLiteral("message"), message->message);
    });
    return message;
}
