// The status socket's messages: the exact text the daemon writes, and how
// received texts are read (what cannot be read keeps its default).
#include "JqCliStatusMessage.h"
#include "JqCliStatusServer.h"
#include "JqLog.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
TEST(JqCliStatusMessage, TextsAreWrittenExactlyWithEscapes)
{
    const QByteArray ack = JqCliConnectionStatusMsg(0, QString()).toJson();
    EXPECT_EQ(ack, QByteArray(R"({"formatVersion":"9.2.0","msgType":0,"jobId":-1,"status":0,"reason":""})"));
    EXPECT_EQ(ack.size(), 71);

    JqCliLogicalFailureMsg failure;
    failure.jobId = 17;
    failure.line = 12;
    failure.reason = QString::fromUtf8("a/\"\\\t\x01 \xc3\xa4");
    EXPECT_EQ(failure.toJson(),
              QByteArray(R"({"formatVersion":"9.2.0","msgType":1,"jobId":17,"filename":"","line":12,"reason":"a\/\"\\\t\u0001 )")
                  + "\xc3\xa4\"}");

    JqCliProgressMsg progress;
    progress.jobId = 17;
    progress.percentage = 50;
    EXPECT_EQ(progress.toJson(),
              QByteArray(R"({"formatVersion":"9.2.0","msgType":4,"jobId":17,"percentage":50,"message":""})"));
}

struct ReadCase
{
    const char* text;
    qint64 jobId;
    int percentage;
    const char* message;
};

TEST(JqCliStatusMessage, ReceivedProgressKeepsWhatItCouldRead)
{
    const ReadCase cases[] = {
        {R"({"jobId":12.9,"percentage":50,"message":"half"})", 12, 50, "half"},
        {R"({"jobId":-0.5})", 0, -1, ""},
        // A job id written as a string stops the reading at once.
        {R"({"jobId":"12","percentage":50,"message":"half"})", -1, -1, ""},
        {R"({"jobId":7,"percentage":"50","message":"half"})", 7, -1, ""},
        // Other case, other format version, another kind's code, extra keys.
        {R"({"JOBID":7,"Percentage":5,"MESSAGE":"x","formatVersion":"1.0","msgType":2,"more":1})", 7, 5, "x"},
        {"not json", -1, -1, ""},
        {"", -1, -1, ""},
    };
    for (const ReadCase& c : cases) {
        std::unique_ptr<JqCliProgressMsg> message(JqCliProgressMsg::fromJson(c.text));
        EXPECT_EQ(message->jobId, c.jobId) << c.text;
        EXPECT_EQ(message->percentage, c.percentage) << c.text;
        EXPECT_EQ(message->message, QString::fromLatin1(c.message)) << c.text;
        EXPECT_EQ(message->msgType, int(JqCliStatusMessage::Progress));
        EXPECT_EQ(message->formatVersion, QStringLiteral("9.2.0"));
    }
    std::unique_ptr<JqCliLogicalFailureMsg> failure(JqCliLogicalFailureMsg::fromJson(R"({"jobId":3,"line":4})"));
    EXPECT_EQ(failure->jobId, 3);
    EXPECT_EQ(failure->line, 4);
    EXPECT_TRUE(failure->reason.isEmpty());
    EXPECT_TRUE(failure->filename.isEmpty());
}

TEST(JqCliStatusServer, FramesAreDeliveredOnlyForKnownKindsAndPositiveJobIds)
{
    QList<JqCliStatusMessage*> delivered;
    JqCliStatusServer server(JQ, QStringLiteral("/nonexistent"), [&](JqCliStatusMessage* m) { delivered << m; });
    server.analyzeMessage(R"(73:{"formatVersion":"9.2.0","msgType":2,"jobId":5,"filename":"","line":0,"reason":""})");
    // Any non-empty prefix passes; the digits are not checked.
    server.analyzeMessage(R"(x:{"msgType":1,"jobId":6,"reason":"r"})");
    server.analyzeMessage(R"(9:{"msgType":4,"jobId":7,"percentage":1})");
    server.analyzeMessage(R"(9:{"msgType":4,"jobId":0,"percentage":1})");
    server.analyzeMessage(R"(9:{"msgType":0,"jobId":8})");
    server.analyzeMessage(R"(9:{"msgType":3,"jobId":8})");
    server.analyzeMessage(R"(9:{"jobId":8})");
    server.analyzeMessage(R"({"msgType":2,"jobId":8})");
    server.analyzeMessage(R"(:{"msgType":2,"jobId":8})");
    server.analyzeMessage("9:not json");
    ASSERT_EQ(delivered.size(), 3);
    EXPECT_EQ(delivered.at(0)->msgType, int(JqCliStatusMessage::LogicalSuccess));
    EXPECT_EQ(delivered.at(0)->jobId, 5);
    EXPECT_EQ(delivered.at(1)->msgType, int(JqCliStatusMessage::LogicalFailure));
    EXPECT_EQ(static_cast<JqCliLogicalFailureMsg*>(delivered.at(1))->reason, QStringLiteral("r"));
    EXPECT_EQ(delivered.at(2)->msgType, int(JqCliStatusMessage::Progress));
    qDeleteAll(delivered);
    EXPECT_EQ(JqCliStatusServer::getSocketPath(QStringLiteral("/opt/kovo")), QStringLiteral("/opt/kovo/tmp/jobqueue_cli_status"));
}
} // namespace
