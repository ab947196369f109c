#ifndef JQCLISTATUSMESSAGE_H
#define JQCLISTATUSMESSAGE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// One message of the command-line job status socket: what a job's process
/// reports about itself, or the daemon's acknowledgement. The kinds are the
/// small classes below (a closed family, kept together); each writes its
/// compact JSON text and reads it back with `fromJson`, which never fails:
/// what cannot be read keeps its default.
class JqCliStatusMessage
{
public:
    enum Type { ConnectionStatus = 0, LogicalFailure = 1, LogicalSuccess = 2, JobAborted = 3, Progress = 4 };

    virtual ~JqCliStatusMessage();
    virtual QByteArray toJson() const = 0;

    QString formatVersion = QStringLiteral("9.2.0");
    int msgType;
    qint64 jobId = -1;

protected:
    explicit JqCliStatusMessage(int type)
        : msgType(type)
    {
    }
    /// The text up to the kind's own members.
    QByteArray head() const;
};

class JqCliConnectionStatusMsg : public JqCliStatusMessage
{
public:
    JqCliConnectionStatusMsg(int status = 0, const QString& reason = QString())
        : JqCliStatusMessage(ConnectionStatus)
        , status(status)
        , reason(reason)
    {
    }
    QByteArray toJson() const override;
    static JqCliConnectionStatusMsg* fromJson(const QByteArray& text);

    int status;
    QString reason;
};

/// The logical failure and success kinds carry the same members.
class JqCliLogicalResultMsg : public JqCliStatusMessage
{
public:
    QByteArray toJson() const override;

    QString filename;
    int line = 0;
    QString reason;

protected:
    using JqCliStatusMessage::JqCliStatusMessage;
    void read(const QByteArray& text);
};

class JqCliLogicalFailureMsg : public JqCliLogicalResultMsg
{
public:
    JqCliLogicalFailureMsg()
        : JqCliLogicalResultMsg(LogicalFailure)
    {
    }
    static JqCliLogicalFailureMsg* fromJson(const QByteArray& text);
};

class JqCliLogicalSuccessMsg : public JqCliLogicalResultMsg
{
public:
    JqCliLogicalSuccessMsg()
        : JqCliLogicalResultMsg(LogicalSuccess)
    {
    }
    static JqCliLogicalSuccessMsg* fromJson(const QByteArray& text);
};

class JqCliProgressMsg : public JqCliStatusMessage
{
public:
    JqCliProgressMsg()
        : JqCliStatusMessage(Progress)
    {
    }
    QByteArray toJson() const override;
    static JqCliProgressMsg* fromJson(const QByteArray& text);

    /// -1 until read: "no percentage".
    int percentage = -1;
    QString message;
};

#endif // JQCLISTATUSMESSAGE_H
