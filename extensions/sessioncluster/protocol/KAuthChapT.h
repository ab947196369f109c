#ifndef KAUTHCHAPT_H
#define KAUTHCHAPT_H

#include "KAuthChallengeT.h"
#include "KAuthResponseT.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>

/// The state machine of a challenge-response exchange, for either side:
/// the initiator sends a challenge and checks the answer "user,response"
/// against its users' passwords; the responder answers with its own user
/// and password. In dual mode the initiator confirms back. No password ever
/// crosses the wire. Failures show only as an empty result and `Unauth`.
template <class HashT>
class KAuthChapT
{
public:
    enum State { Unauth = 0, WaitingForResponse = 1, ResponseSent = 2, Auth = 3 };
    enum Chap { Single = 0, Dual = 1 };
    enum ProtocolSide { Initiator = 0, Responder = 1 };

    /// A responder proving `user` with `password`.
    KAuthChapT(Chap chap, const QByteArray& user, const QByteArray& password, const QByteArray& appProtocol)
        : _state(Unauth), _chap(chap), _side(Responder), _response(new KAuthResponseT<HashT>(appProtocol)),
          _realUser(user), _realPassword(password), _appProtocol(appProtocol)
    {
    }

    /// An initiator accepting the users of `userPasswordMap`.
    KAuthChapT(Chap chap, const QByteArray& appProtocol, const QMap<QByteArray, QByteArray>& userPasswordMap)
        : _state(Unauth), _chap(chap), _side(Initiator), _userPasswordMap(userPasswordMap),
          _challenge(new KAuthChallengeT<HashT>(appProtocol)), _appProtocol(appProtocol)
    {
    }

    ~KAuthChapT()
    {
        delete _challenge;
        delete _response;
    }
    KAuthChapT(const KAuthChapT&) = delete;
    KAuthChapT& operator=(const KAuthChapT&) = delete;

    /// Takes what the peer sent and gives what to send next; empty when the
    /// exchange is over or failed (the state tells which).
    QByteArray nextState(const QByteArray& input)
    {
        if (_chap != Single && _chap != Dual)
            return fail();
        switch (_state) {
        case Unauth:
            if (_side == Initiator) {
                _state = WaitingForResponse;
                return _challenge->getChallenge();
            }
            if (_side == Responder) {
                const QByteArray response = _response->produceResponse(input, _realPassword);
                if (response.isEmpty())
                    return fail();
                _responseSent = _realUser + ',' + response;
                _state = ResponseSent;
                return _responseSent;
            }
            return fail();
        case WaitingForResponse:
            if (_side != Initiator)
                return fail();
            return checkAnswer(input);
        case ResponseSent:
            if (_side != Responder || !_response->verifyConfirmation(input, _responseSent))
                return fail();
            _state = Auth;
            return QByteArray();
        case Auth:
            return QByteArray();
        }
        return fail();
    }

    State state() const { return _state; }
    bool isAuthenticated(const QByteArray& user) const { return _usersAuthenticated.contains(user); }
    void resetState() { _state = Unauth; }

private:
    QByteArray fail()
    {
        _state = Unauth;
        return QByteArray();
    }

    QByteArray checkAnswer(const QByteArray& answer)
    {
        const QList<QByteArray> parts = answer.split(',');
        // A malformed answer or a stranger leaves the initiator waiting.
        if (parts.size() != 2 || !_userPasswordMap.contains(parts.at(0)))
            return QByteArray();
        _recievedUser = parts.at(0);
        _recievedPassword = _userPasswordMap.value(_recievedUser);
        if (!_challenge->verifyResponse(parts.at(1), _recievedPassword))
            return fail();
        _state = Auth;
        _usersAuthenticated.removeAll(_recievedUser);
        _usersAuthenticated.prepend(_recievedUser);
        return _chap == Dual ? _challenge->produceConfirmation(answer) : QByteArray();
    }

    State _state;
    Chap _chap;
    ProtocolSide _side;
    QMap<QByteArray, QByteArray> _userPasswordMap;
    QList<QByteArray> _usersAuthenticated;
    KAuthChallengeT<HashT>* _challenge = nullptr;
    KAuthResponseT<HashT>* _response = nullptr;
    QByteArray _realUser;
    QByteArray _realPassword;
    QByteArray _recievedUser;
    QByteArray _recievedPassword;
    QByteArray _appProtocol;
    QByteArray _responseSent;
};

#endif // KAUTHCHAPT_H
