#ifndef KAUTHRESPONSET_H
#define KAUTHRESPONSET_H

#include <QtCore/QByteArray>
#include <QtCore/QList>

/// The responder's side of a challenge-response exchange over the digest
/// class `HashT`: answers a challenge of its own application protocol.
template <class HashT>
class KAuthResponseT
{
public:
    explicit KAuthResponseT(const QByteArray& appProtocol) : _appProtocol(appProtocol) {}

    /// The digest of the whole challenge followed by the password, or empty
    /// unless the challenge is "digest(application protocol),nonce".
    QByteArray produceResponse(const QByteArray& challenge, const QByteArray& password)
    {
        const QList<QByteArray> parts = challenge.split(',');
        if (parts.size() != 2 || parts.at(0) != HashT::hash(_appProtocol))
            _response.clear();
        else
            _response = HashT::hash(challenge + password);
        return _response;
    }

    /// Whether the initiator's confirmation is the digest of our answer.
    bool verifyConfirmation(const QByteArray& confirmation, const QByteArray& answer) const
    {
        return HashT::hash(answer) == confirmation;
    }

private:
    QByteArray _response;
    QByteArray _appProtocol;
};

#endif // KAUTHRESPONSET_H
