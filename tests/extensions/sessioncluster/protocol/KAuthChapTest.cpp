// The challenge-response machine over SHA-256: the session module's single
// responder against challenges good and bad, and both sides together.
#include "KAuthChapT.h"
#include "KSHA256.h"

#include <gtest/gtest.h>

namespace {

// Drives the machine through nextState() alone: each call takes the peer's last message and
// returns the one to send back, or an empty array when there is nothing to send. An initiator
// starts from an empty message and a responder from the challenge, so nested calls carry a whole
// exchange between two objects. Each object holds the state of one exchange, which is why the
// cases build fresh ones.
typedef KAuthChapT<KSHA256> Chap;
const QByteArray kApp = "KovoSessionClustering";

QByteArray challengeWithNonce(const QByteArray& nonce)
{
    return KSHA256::hash(kApp) + ',' + nonce;
}

} // namespace

TEST(KAuthChap, ModuleResponderAnswersCommaAndTheDigestOfChallengeAndPassword)
{
    Chap responder(Chap::Single, QByteArray(), "1381257733", kApp);
    const QByteArray challenge = challengeWithNonce("n0nce");
    const QByteArray answer = responder.nextState(challenge);
    // One comma, with the empty user name in front of it, plus the 64 hex digits of a SHA-256
    // digest.
    ASSERT_EQ(answer.size(), 65);
    // The password is appended to the whole challenge, digest and comma included, before hashing.
    EXPECT_EQ(answer, ',' + KSHA256::hash(challenge + "1381257733"));
    EXPECT_EQ(responder.state(), Chap::ResponseSent);

    // The response covers the nonce: one changed byte changes it.
    Chap other(Chap::Single, QByteArray(), "1381257733", kApp);
    EXPECT_NE(other.nextState(challengeWithNonce("n0ncf")), answer);
}

TEST(KAuthChap, ResponderRefusesChallengesOfAnotherShape)
{
    const QByteArray digest = KSHA256::hash(kApp);
    const QByteArray refused[] = {
        digest + "nonce",                        // no comma
        digest + ",non,ce",                      // two commas
        KSHA256::hash("OtherProtocol") + ",n",   // another application protocol
        digest.toUpper() + ",n",                 // compared as text: upper-case digits differ
        QByteArray(),
    };
    for (const QByteArray& challenge : refused) {
        Chap responder(Chap::Single, QByteArray(), "pw", kApp);
        EXPECT_TRUE(responder.nextState(challenge).isEmpty()) << challenge.constData();
        EXPECT_EQ(responder.state(), Chap::Unauth);
    }
}

TEST(KAuthChap, SingleExchangeBetweenInitiatorAndResponder)
{
    // The table maps user names to passwords. The empty name is an ordinary entry, and it is the
    // one a responder without a user name is checked against.
    Chap initiator(Chap::Single, kApp, {{QByteArray(), "secret"}, {"bob", "other"}});
    Chap responder(Chap::Single, QByteArray(), "secret", kApp);
    const QByteArray challenge = initiator.nextState(QByteArray());
    EXPECT_EQ(initiator.state(), Chap::WaitingForResponse);
    EXPECT_TRUE(challenge.startsWith(KSHA256::hash(kApp) + ','));

    // A malformed answer and a stranger leave the initiator waiting.
    EXPECT_TRUE(initiator.nextState("no-comma").isEmpty());
    EXPECT_TRUE(initiator.nextState("carol,abc").isEmpty());
    EXPECT_EQ(initiator.state(), Chap::WaitingForResponse);

    // In Single mode success sends nothing either, so the empty result does not tell success from
    // failure and the state has to be read.
    EXPECT_TRUE(initiator.nextState(responder.nextState(challenge)).isEmpty());
    EXPECT_EQ(initiator.state(), Chap::Auth);
    EXPECT_TRUE(initiator.isAuthenticated(QByteArray()));
    // Only the name that answered is authenticated, not the others in the table.
    EXPECT_FALSE(initiator.isAuthenticated("bob"));

    // Once authenticated nothing more happens.
    EXPECT_TRUE(initiator.nextState("anything").isEmpty());
    EXPECT_EQ(initiator.state(), Chap::Auth);
}

TEST(KAuthChap, WrongPasswordEndsUnauthenticated)
{
    Chap initiator(Chap::Single, kApp, {{"bob", "secret"}});
    Chap responder(Chap::Single, "bob", "guess", kApp);
    // Read from the inside out: challenge, answer, verdict. A known user with a wrong digest ends
    // the exchange, unlike the unknown user above, who leaves it waiting.
    EXPECT_TRUE(initiator.nextState(responder.nextState(initiator.nextState(QByteArray()))).isEmpty());
    EXPECT_EQ(initiator.state(), Chap::Unauth);
    EXPECT_FALSE(initiator.isAuthenticated("bob"));
}

TEST(KAuthChap, DualExchangeConfirmsTheAnswer)
{
    Chap initiator(Chap::Dual, kApp, {{"bob", "secret"}});
    Chap responder(Chap::Dual, "bob", "secret", kApp);
    const QByteArray answer = responder.nextState(initiator.nextState(QByteArray()));
    const QByteArray confirmation = initiator.nextState(answer);
    EXPECT_EQ(confirmation, KSHA256::hash(answer));
    EXPECT_TRUE(responder.nextState(confirmation).isEmpty());
    EXPECT_EQ(responder.state(), Chap::Auth);

    Chap doubter(Chap::Dual, "bob", "secret", kApp);
    // This call takes the doubter past its own answer, so the next message is read as a
    // confirmation and not as a challenge.
    doubter.nextState(challengeWithNonce("x"));
    EXPECT_TRUE(doubter.nextState("forged").isEmpty());
    EXPECT_EQ(doubter.state(), Chap::Unauth);
}
