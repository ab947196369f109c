/*
 * Checks the JSON protocol spoken with the daemons, first as bytes on a socket pair and then
 * against a scripted daemon on a real channel. A message is a four-byte length followed by that
 * many bytes of JSON. A caller connects, sends a command and then reads its one answer, while the
 * directive calls do both halves themselves. Failures in these exchanges arrive as exceptions
 * whose text the tests compare. After a refused length or a time out the protocol has dropped its
 * client, so connect() has to come before the next command.
 */
#include "KException.h"
#include "KNamedPipeClient.h"
#include "KNamedPipeServer.h"
#include "NCAIpcProtocol.h"
#include "TestChannelDaemon.h"
#include "TestChannelDirectory.h"
#include "TestLogCapture.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Reply = TestChannelDaemon::Reply;

QByteArray frame(const QByteArray& body)
{
    return TestChannelDaemon::frame(body);
}

class NCAIpcProtocolChannelTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(apd.start()); }

    /// A connected protocol, or a failed test.
    void connect() { ASSERT_TRUE(protocol.connect(QStringLiteral("nca_apd"))); }

    // The order of these members matters: the directory sets the environment that socket paths
    // come from, and the log supplies the id that the daemon and the protocol are built with.
    // Destruction runs the other way round, so the directory goes last.
    TestChannelDirectory directory;
    TestLogCapture log;
    TestChannelDaemon apd{QStringLiteral("apd"), log.id()};
    NCAIpcProtocol protocol{log.id()};
};

TEST(NCAIpcProtocolFrameTest, CommandsAndRepliesAreFramedByteForByte)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    KNamedPipeServer end("pair", fds[0]);
    NCAIpcProtocol protocol(KDebug::DEVNULL);
    // Asks for one byte more than expected, so a message that is too long shows up as a wrong size
    // and is not cut to fit. MSG_DONTWAIT turns missing output into an empty result where a plain
    // receive would hang.
    auto received = [&](int size) {
        QByteArray bytes(size + 1, '\0');
        const ssize_t count = ::recv(fds[1], bytes.data(), size_t(bytes.size()), MSG_DONTWAIT);
        return bytes.left(int(qMax<ssize_t>(count, 0)));
    };

    EXPECT_TRUE(protocol.sendCommand(&end, nca::CMD_STATUS));
    // The JSON text has 14 bytes, tabs and line breaks included, and the length in front adds 4.
    const QByteArray command = received(18);
    ASSERT_EQ(command.size(), 18);
    EXPECT_EQ(command, frame("{\n\t\"type\":\t0\n}"));

    protocol.sendResponse(&end, NCADaemonStatus(13, 2, QStringLiteral("reloading")));
    EXPECT_EQ(received(200), frame("{\n\t\"statusCode\":\t13,\n\t\"customStatusCode\":\t2,\n"
                                   "\t\"customStatusString\":\t\"reloading\"\n}"));

    // Ascending names; the length counts the bytes of the text, not its characters.
    protocol.sendDirectivesValue(&end, {{QStringLiteral("b"), QStringLiteral("\u00e9t\u00e9")},
                                        {QStringLiteral("B"), QString()}});
    // Each accented letter takes two bytes in UTF-8, so the value has three characters but five
    // bytes. "B" goes before "b" though it was passed second, and the null string is written as an
    // empty one.
    const QByteArray body = "[{\n\t\t\"name\":\t\"B\",\n\t\t\"value\":\t\"\"\n\t}, {\n\t\t\"name\":\t\"b\",\n"
                            "\t\t\"value\":\t\"\xc3\xa9t\xc3\xa9\"\n\t}]";
    EXPECT_EQ(received(200), frame(body));
    ::close(fds[1]);
}

TEST(NCAIpcProtocolFrameTest, OperationsWithoutAnEndpointNameThemselves)
{
    NCAIpcProtocol protocol(KDebug::DEVNULL);
    // No connect() has been called, so each operation must notice the missing endpoint before it
    // does anything else, even with an empty list of names. The text starts with the operation the
    // caller used: getDirectiveValue names itself, not getDirectivesValue.
    const struct
    {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"sendCommand", [&] { protocol.sendCommand(nca::CMD_STATUS); }},
        {"readResponse", [&] { protocol.readResponse(1); }},
        {"getDirectiveValue", [&] { protocol.getDirectiveValue(QStringLiteral("x")); }},
        {"getDirectivesValue", [&] { protocol.getDirectivesValue(nullptr, {}); }},
        {"sendResponse", [&] { protocol.sendResponse(NCADaemonStatus()); }},
        {"sendDirectivesValue", [&] { protocol.sendDirectivesValue({}); }},
        {"doReadData", [&] { protocol.doReadData(nullptr, 1); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownText(c.call), QStringLiteral("%1: client not connected. NULL connection").arg(c.name))
            << c.name;
}

TEST_F(NCAIpcProtocolChannelTest, StatusAndDirectiveExchangesWithADaemon)
{
    connect();
    // Replies are scripted per command type, here 0 for the status command, and have to be in
    // place before the command is sent.
    apd.script(0, {Reply::statusReply(0, 3, QStringLiteral("busy \u00fcber"))});
    ASSERT_TRUE(protocol.sendCommand(nca::CMD_STATUS));
    const NCADaemonStatus status = protocol.readResponse(5);
    EXPECT_EQ(status.statusCode, 0);
    EXPECT_EQ(status.customStatusCode, 3);
    EXPECT_EQ(status.customStatusString, QStringLiteral("busy \u00fcber"));

    apd.setDirective(QStringLiteral("kovo_deployment.tasks_check_interval"), QStringLiteral("2"));
    EXPECT_EQ(protocol.getDirectiveValue(QStringLiteral("kovo_deployment.tasks_check_interval")), QStringLiteral("2"));
    // A directive the daemon does not know is no error and reads as an empty string.
    EXPECT_EQ(protocol.getDirectiveValue(QStringLiteral("not.set")), QString());
    EXPECT_TRUE(protocol.getDirectivesValue(protocol.client(), {}).isEmpty());

    ASSERT_TRUE(apd.waitForCommands(4));
    const QList<TestChannelDaemon::Command> commands = apd.commands();
    // One status command and three directive requests: the request with an empty list is sent too,
    // not answered locally.
    EXPECT_EQ(apd.commandTypes(), QList<int>({0, 3, 3, 3}));
    EXPECT_EQ(commands[1].directives, QStringList({QStringLiteral("kovo_deployment.tasks_check_interval")}));
    EXPECT_EQ(commands[3].json, QByteArray("{\"type\":3,\"directives\":[]}"));
}

TEST_F(NCAIpcProtocolChannelTest, DirectiveRepliesAreReadAsTheyCome)
{
    connect();
    // A name twice keeps the later value; names not asked for stay.
    apd.script(3, {Reply::rawFrame("[{\"name\": \"a\", \"value\": \"1\"}, {\"name\": \"a\", \"value\": \"2\"},"
                                   " {\"name\": \"z\", \"value\": \"9\"}]")});
    const NCAIpcProtocol::DirectiveValues_t values = protocol.getDirectivesValue(protocol.client(), {"a"});
    EXPECT_EQ(values, (NCAIpcProtocol::DirectiveValues_t{{"a", "2"}, {"z", "9"}}));

    // A single object is refused even though it has the right members; it is not taken for a list
    // of one.
    apd.script(3, {Reply::rawFrame("{\"name\": \"a\", \"value\": \"1\"}")});
    EXPECT_EQ(thrownText([&] { protocol.getDirectiveValue(QStringLiteral("a")); }),
              QStringLiteral("Directive reply is not an array"));
}

struct ReplyCase
{
    const char* name;
    QByteArray bytes;
    QString error; // empty: accepted
};

TEST_F(NCAIpcProtocolChannelTest, StatusRepliesAreCheckedMemberByMember)
{
    // All three members must be present with the right type: the text "0" is not converted to a
    // number, while an unknown member is ignored. A body of length zero is a complete message, so
    // it fails as bad JSON and does not wait for more.
    const ReplyCase cases[] = {
        {"extra members", frame("{\"statusCode\": 13, \"customStatusCode\": 1, \"customStatusString\": \"x\", "
                                "\"more\": true}"),
         QString()},
        {"no text", frame("{\"statusCode\": 0, \"customStatusCode\": 0}"),
         QStringLiteral("Could not find named object 'customStatusString'")},
        {"text code", frame("{\"statusCode\": \"0\", \"customStatusCode\": 0, \"customStatusString\": \"\"}"),
         QStringLiteral("Element is not of  type number")},
        {"not json", frame("status: ok"), QStringLiteral("NULL json pointer!")},
        {"empty body", frame(""), QStringLiteral("NULL json pointer!")},
    };
    for (const ReplyCase& c : cases) {
        connect();
        apd.script(4, {Reply::rawBytes(c.bytes)});
        ASSERT_TRUE(protocol.sendCommand(nca::CMD_VHOST_ADDED));
        // The checks inside run just for the accepted reply, since readResponse() throws in the
        // other cases. An empty text means that nothing was thrown.
        const QString error = thrownText([&] {
            const NCADaemonStatus status = protocol.readResponse(5);
            EXPECT_EQ(status.statusCode, 13);
            EXPECT_EQ(status.customStatusString, QStringLiteral("x"));
        });
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(NCAIpcProtocolChannelTest, ABadLengthFailsTheReadAndClosesTheClient)
{
    // Negative lengths and lengths above the limit have to fail alike: -1 must not slip through as
    // a small number, nor become a huge one that is waited for.
    const qint32 lengths[] = {-1, -1000, qint32(KNamedPipe::MaxMessageSize) + 1, 0x7fffffff};
    for (const qint32 length : lengths) {
        connect();
        // The length is sent in the byte order of the machine, with just two bytes of body after
        // it. The error must therefore come from the length itself, before any wait for the rest.
        apd.script(4, {Reply::rawBytes(QByteArray(reinterpret_cast<const char*>(&length), 4) + "{}")});
        ASSERT_TRUE(protocol.sendCommand(nca::CMD_VHOST_ADDED));
        const QString error = thrownText([&] { protocol.readResponse(5); });
        EXPECT_TRUE(error.startsWith(QStringLiteral("Failed to read message from ") + QFile::decodeName(apd.socketPath())))
            << error.toStdString();
        EXPECT_TRUE(error.endsWith(QStringLiteral("Message too long"))) << error.toStdString();
        // The two body bytes are still unread and would be taken for the start of the next header,
        // so the connection cannot be used further. Hence the new connect() in each round.
        EXPECT_EQ(protocol.client(), nullptr) << length;
    }
}

TEST_F(NCAIpcProtocolChannelTest, AnUnhandledCommandRunsIntoTheReadTimeOut)
{
    connect();
    ASSERT_TRUE(protocol.sendCommand(nca::CMD_SHM_DATACACHE_CLEARED)); // apd does not answer 7
    const QString error = thrownText([&] { protocol.readResponse(1); });
    EXPECT_EQ(error, QStringLiteral("Failed to read message from %1. Operation timed out")
                         .arg(QFile::decodeName(apd.socketPath())));
    // Were the connection kept, an answer arriving late would be read as the reply to the next
    // command.
    EXPECT_EQ(protocol.client(), nullptr);
}

TEST_F(NCAIpcProtocolChannelTest, SendingToADaemonThatHasGoneFailsOnTheHeader)
{
    connect();
    apd.stop();
    // The first write may still land in the socket buffer before the close is seen.
    QString error;
    for (int attempt = 0; attempt < 3 && error.isEmpty(); ++attempt)
        error = thrownText([&] { protocol.sendCommand(nca::CMD_STATUS); });
    // The error names the header because the length is sent ahead of the body, so a dead
    // connection is noticed there first.
    EXPECT_EQ(error, QStringLiteral("Failed to send message header to %1. Broken pipe")
                         .arg(QFile::decodeName(apd.socketPath())));
    // A failed connect() leaves no client behind, not even the one from the earlier connection.
    EXPECT_FALSE(protocol.connect(QStringLiteral("nca_apd")));
    EXPECT_EQ(protocol.client(), nullptr);
}

TEST_F(NCAIpcProtocolChannelTest, ASocketPathThatDoesNotFitIsRefusedAndLogged)
{
    // Needed for its cleanup: it goes at the end of this test body and puts KOVO_TMPDIR back
    // before the fixture, set up with the earlier path, is taken down.
    TestChannelDirectory longDirectory;
    qputenv("KOVO_TMPDIR", "/tmp/" + QByteArray(110, 'x'));
    // The directory alone has 115 characters, above the 108 bytes of a socket address on Linux.
    // Unlike a failed exchange, this is reported by the return value and one log line, not by an
    // exception.
    EXPECT_FALSE(protocol.connect(QStringLiteral("nca_apd")));
    EXPECT_EQ(log.linesWith(QStringLiteral("Socket path does not fit a socket address:")).size(), 1);
}

} // namespace
