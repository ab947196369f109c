#ifndef KAUTHCHALLENGET_H
#define KAUTHCHALLENGET_H

#include <QtCore/QByteArray>
#include <QtCore/QRandomGenerator>

/// The initiator's side of a challenge-response exchange over the digest
/// class `HashT` (a static `hash` from bytes to hexadecimal text): it makes
/// the challenge "digest(application protocol),nonce" and checks answers.
template <class HashT>
class KAuthChallengeT
{
public:
    explicit KAuthChallengeT(const QByteArray& appProtocol) : _appProtocol(appProtocol)
    {
        // 128 random bits in hexadecimal: a nonce without a comma.
        QByteArray nonce(16, Qt::Uninitialized);
        QRandomGenerator::system()->generate(nonce.begin(), nonce.end());
        _challenge = HashT::hash(_appProtocol) + ',' + nonce.toHex();
    }

    const QByteArray& getChallenge() const { return _challenge; }

    /// Whether `response` is the digest of the challenge followed by the password.
    bool verifyResponse(const QByteArray& response, const QByteArray& password) const
    {
        return HashT::hash(_challenge + password) == response;
    }

    /// The dual exchange's confirmation of an answer: its digest.
    QByteArray produceConfirmation(const QByteArray& answer) const { return HashT::hash(answer); }

private:
    QByteArray _challenge;
    QByteArray _appProtocol;
};

#endif // KAUTHCHALLENGET_H
