#ifndef KMEVENTACTIONSENDMAIL_H
#define KMEVENTACTIONSENDMAIL_H

#include "KMEventAction.h"

#include <QtCore/QByteArray>
#include <QtCore/QMutex>

/// Tells the rule's recipients by e-mail, through the GUI's web API and its
/// "event" template, that an issue occurred. Prepared once per object (the
/// first event with an issue); every later run sends the same subject and
/// event id again.
class KMEventActionSendMail : public KMEventAction
{
public:
    KMEventActionSendMail(const QByteArray& sendMailTo, qint32 frequancy);
    ~KMEventActionSendMail() override;

    void preExecute(KMEventsReport* eventsReport) override;
    void execute() override;
    KMActionInstructions getActionInstructions() const override;

    const QByteArray& getSendMailTo() const { return _sendMailTo; }
    bool isPrepared() const;
    QByteArray getSubject() const;
    QByteArray getMessage() const;

    /// The sender address of monitor mails.
    static const char* const SENDER_ADDRESS;
    static const char* const SENDER_NAME;

private:
    void doSendEmailWebApi(const QByteArray& subject, const QByteArray& message);

    bool _prepared;
    QByteArray _sendMailTo;
    QByteArray _subject;
    QByteArray _header;
    QByteArray _message;
    // A preparation may meet a still pending run when the interval is short:
    // the prepared texts are written and read under this lock.
    mutable QMutex _mutex;
};

#endif // KMEVENTACTIONSENDMAIL_H
