#ifndef KMACTIONINSTRUCTIONS_H
#define KMACTIONINSTRUCTIONS_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// One action that a matched rule asks the event daemon to run for an event:
/// type 0 sends mail to `_sendMailTo`, type 1 calls the custom URL `_actionURL`.
class KMActionInstructions
{
public:
    KMActionInstructions() = default;
    KMActionInstructions(bool initialized, qint32 frequancy, const QByteArray& sendMailTo, const QString& actionURL,
                         qint32 type)
        : _initialized(initialized), _frequancy(frequancy), _sendMailTo(sendMailTo), _actionURL(actionURL), _type(type)
    {
    }

    bool isInitialized() const { return _initialized; }
    void setInitialized(bool initialized) { _initialized = initialized; }
    qint32 getFrequancy() const { return _frequancy; }
    void setFrequancy(qint32 frequancy) { _frequancy = frequancy; }
    const QByteArray& getSendMailTo() const { return _sendMailTo; }
    void setSendMailTo(const QByteArray& sendMailTo) { _sendMailTo = sendMailTo; }
    const QString& getActionURL() const { return _actionURL; }
    void setActionURL(const QString& actionURL) { _actionURL = actionURL; }
    qint32 getType() const { return _type; }
    void setType(qint32 type) { _type = type; }

    bool operator==(const KMActionInstructions& other) const
    {
        return _initialized == other._initialized && _frequancy == other._frequancy &&
               _sendMailTo == other._sendMailTo && _actionURL == other._actionURL && _type == other._type;
    }

private:
    bool _initialized = false;
    qint32 _frequancy = 0;
    QByteArray _sendMailTo;
    QString _actionURL;
    qint32 _type = -1;
};

#endif // KMACTIONINSTRUCTIONS_H
