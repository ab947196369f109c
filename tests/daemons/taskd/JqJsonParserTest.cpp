/*
 * Feeds JSON request bodies to JqJsonParser and compares the record it fills, from conversions and
 * fallback values to query filters, headers and environment. The parser works on a writable buffer
 * and its text fields point into that buffer, so a test has to keep the body alive for as long as
 * it reads them. Some records go on into JqExecutionOptions, whose JSON is compared as exact text
 * and read back by the job layer's getters. Malformed bodies and forbidden headers are expected to
 * throw.
 */
#include "JqExecutionOptions.h"
#include "JqHelpers.h"
#include "JqJsonParser.h"
#include "JsonException.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

namespace
{
/// Decodes a body in its own buffer, which the record then points into.
class Decoded
{
public:
    // The non-const data() detaches the shared bytes, so what the parser writes stays in this copy
    // and the caller's body is unchanged.
    explicit Decoded(const QByteArray& body) : buffer(body) { parser.parse(buffer.data(), buffer.size()); }
    // Declared before the parser, so it is built first and destroyed last, and the record's texts
    // stay valid for the parser's whole life.
    QByteArray buffer;
    JqJsonParser parser;
};

// The marker tells a field that was not given from one given as empty text, which toByteArray()
// alone would not show.
QByteArray text(const JqText& t)
{
    return t.isNone() ? QByteArray("<none>") : t.toByteArray();
}
} // namespace

TEST(JqJsonParser, TopLevelAndOptionFieldsWithTheirConversions)
{
    Decoded d(R"({"cmd":"createHttpJob","script":"http://h/a.php","job_id":-5,"rule_id":9,
        "options":{"name":"n\u00e9","app_id":7,"priority":7,"predecessor":-3,"persistent":1,"job_timeout":30,
                   "validate_ssl":true,"schedule":"*/5 * * * *","interval":"M 10","queue_name":"mail",
                   "unknown":{"name":"ignored"},"node_name":"node2","schedule_time":"2024-03-05 07:08:09"},
        "queue_id":4,"extra":[1,2],"reason":"why"})");
    const JqJsonParser& r = d.parser;
    EXPECT_EQ(text(r.cmd), "createHttpJob");
    EXPECT_EQ(text(r.script), "http://h/a.php");
    // A negative id reads as 0, here -5 and for the predecessor below -3.
    EXPECT_EQ(r.jobId, 0);
    EXPECT_EQ(r.ruleId, 9);
    // The six characters of the escape become two UTF-8 bytes.
    EXPECT_EQ(text(r.name), "n\xc3\xa9");
    // Texts end in a zero byte that their length does not count.
    EXPECT_EQ(r.name.text[r.name.length], '\0');
    EXPECT_EQ(r.appId, 7);
    // 7 is no accepted priority and falls back to 1. The table further down shows the same for -1
    // and for 3.0, which is not written as an integer.
    EXPECT_EQ(r.priority, 1);
    EXPECT_EQ(r.predecessor, 0);
    // Only the literal true sets this flag; the number 1 does not.
    EXPECT_FALSE(r.persistent);
    EXPECT_EQ(r.jobTimeout, 30);
    // An integer is needed here. The literal true, 1.5 and the string "1" each give -1, while 0 is
    // kept as 0.
    EXPECT_EQ(r.validateSsl, -1);
    // The one given last sets the shared length.
    EXPECT_EQ(QByteArray(r.interval, r.scheduleLength), "M 10");
    EXPECT_EQ(text(r.queueName), "mail");
    EXPECT_EQ(text(r.nodeName), "node2"); // taken after the unknown nested object
    EXPECT_EQ(r.scheduleTime, QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)).toSecsSinceEpoch());
    EXPECT_EQ(r.queueId, 4);
    EXPECT_EQ(text(r.reason), "why");

    const struct {
        QByteArray options;
        int priority;
        bool persistent;
        int validateSsl;
    } cases[] = {
        {R"({"priority":2,"persistent":true,"validate_ssl":0})", 2, true, 0},
        {R"({"priority":-1,"persistent":false,"validate_ssl":1.5})", 1, false, -1},
        {R"({"priority":3.0,"persistent":null,"validate_ssl":"1"})", 1, false, -1},
    };
    for (const auto& c : cases) {
        Decoded o("{\"options\":" + c.options + "}");
        EXPECT_EQ(o.parser.priority, c.priority) << c.options.constData();
        EXPECT_EQ(o.parser.persistent, c.persistent) << c.options.constData();
        EXPECT_EQ(o.parser.validateSsl, c.validateSsl) << c.options.constData();
    }
}

TEST(JqJsonParser, VarsComeRawArgsDecoded)
{
    const struct {
        QByteArray body;
        QByteArray vars;
    } cases[] = {
        {R"({"vars":{"a":[1,"\u00e9"]},"cmd":"x"})", R"({"a":[1,"\u00e9"]})"},
        {R"({"vars" : "quoted" })", R"("quoted")"},
        {R"({"args":"a\tb"})", "a\tb"},
        {R"({"args":{"a":1}})", "<none>"},
        {R"({"options":{"vars":"x"}})", "<none>"},
    };
    for (const auto& c : cases) {
        Decoded d(c.body);
        // An object under "vars" is kept byte for byte with its escapes, and a string keeps its
        // quotes. "args" is taken only as a string and is decoded, and "vars" inside the options
        // is not the top-level member.
        EXPECT_EQ(text(d.parser.vars), c.vars) << c.body.constData();
        EXPECT_EQ(d.parser.vars.isNone() || d.parser.vars.text[d.parser.vars.length] == '\0', true);
    }
}

TEST(JqJsonParser, QueryFiltersAndMasks)
{
    Decoded d(R"({"query":{"app_id":5,"app_ids":[3,4],"status":0,"type":31,"priority":16,"rule_id":2,
        "freeText":"x","count":10,"start":20,"sort_by":2,"sort_direction":1,"queue_name":"q"}})");
    const JqJsonParser& q = d.parser;
    // The single id and the list end up in one filter, in the order they appear in the request.
    EXPECT_EQ(q.queryAppIds, (QList<qint64>{5, 3, 4}));
    // A status of 0 would match nothing and is read as 131071, which has the lowest 17 bits set. A
    // priority of 16 has no bit within the mask 15 and likewise reads as 15.
    EXPECT_EQ(q.queryStatus, 131071);
    EXPECT_EQ(q.queryType, 31);
    EXPECT_EQ(q.queryPriority, 15);
    EXPECT_EQ(q.queryRuleId, 2);
    EXPECT_EQ(text(q.freeText), "x");
    EXPECT_EQ(q.count, 10);
    EXPECT_EQ(q.start, 20);
    EXPECT_EQ(q.sortBy, 2);
    EXPECT_EQ(q.sortDirection, 1);
    EXPECT_EQ(text(q.queryQueueName), "q");
    // The queue name of a query has its own field and must not pass for the queue of a job.
    EXPECT_EQ(text(q.queueName), "<none>");

    // The record starts afresh with every request.
    JqJsonParser parser;
    QByteArray first = R"({"options":{"app_id":7},"firstJobTimestamp":99,"query":{"freeText":"a","status":4}})";
    parser.parse(first.data(), first.size());
    EXPECT_EQ(parser.appId, 7);
    QByteArray second = R"({"cmd":"getJobStatus"})";
    parser.parse(second.data(), second.size());
    EXPECT_EQ(parser.appId, -1);
    EXPECT_EQ(parser.firstJobTimestamp, 0);
    // A text left over from the first request would still point into that request's buffer.
    EXPECT_TRUE(parser.freeText.isNone());
    EXPECT_EQ(parser.queryStatus, 131071);
}

TEST(JqJsonParser, HeadersAndEnvironment)
{
    Decoded d(R"({"options":{"env":{"A":"1","B":"say \"hi\"","C":3},
        "http_headers":{"X-A":"1", "x-b" : "2"},"node_name":"n"}})");
    // Each header becomes "name: value" with a line end, in the given order and case and without
    // the spaces of the JSON.
    EXPECT_EQ(text(d.parser.httpHeaders), "X-A: 1\r\nx-b: 2\r\n");
    EXPECT_EQ(text(d.parser.nodeName), "n");
    ASSERT_EQ(d.parser.env.size(), 3);
    EXPECT_EQ(text(d.parser.env.at(1).value), "say \"hi\"");
    // A value that is no string leaves the variable in the list without a text; the JSON below
    // writes it as "".
    EXPECT_TRUE(d.parser.env.at(2).value.isNone());

    JqExecutionOptions options;
    options.fromJsonParser(d.parser);
    EXPECT_EQ(options.toJson(),
              R"({"validate_ssl":-1,"env":{"A":"1", "B":"say \"hi\"", "C":""},"node_name":"n"})");
    // The temporary record and its buffer are gone after this statement, so the options need their
    // own copies for toJson(). The environment and node name of the previous request have to go as
    // well.
    options.fromJsonParser(Decoded("{}").parser);
    EXPECT_EQ(options.toJson(), R"({"validate_ssl":-1})");

    // The texts in their order, and the stored options read back by the job layer's getters.
    options.fromJsonParser(
        Decoded(R"({"options":{"validate_ssl":0,"executable":"/bin/e","working_dir":"/w","node_name":"a/b"}})").parser);
    const QByteArray json = options.toJson();
    // The writer has its own order: the executable comes last although the request names it before
    // the other two texts. Slashes are escaped, and the getters below undo that.
    EXPECT_EQ(json, R"({"validate_ssl":0,"node_name":"a\/b","working_dir":"\/w","executable":"\/bin\/e"})");
    EXPECT_EQ(jqGetNodeNameFromOptionsJson(QString::fromUtf8(json)), QStringLiteral("a/b"));
    EXPECT_EQ(jqGetExecutableFromOptionsJson(QString::fromUtf8(json)), QStringLiteral("/bin/e"));
}

TEST(JqJsonParser, AHeadersObjectGivenTwiceNeverWritesOverTheMembersBetween)
{
    // The later object counts, as for any member given twice; the env member
    // between the two keeps its own bytes.
    Decoded d(R"({"options":{"http_headers":{"X-A":"1"},"env":{"NAME":"value"},
        "http_headers":{"X-Long-Header-Name":"a longer value than the env member"}}})");
    // The joined text takes 56 bytes while the first headers object has 11. Written at the place
    // of the first object, it would run over the env member behind it.
    EXPECT_EQ(text(d.parser.httpHeaders), "X-Long-Header-Name: a longer value than the env member\r\n");
    ASSERT_EQ(d.parser.env.size(), 1);
    EXPECT_EQ(text(d.parser.env.at(0).name), "NAME");
    EXPECT_EQ(text(d.parser.env.at(0).value), "value");
}

TEST(JqJsonParser, BadHeadersAreRefused)
{
    // Host and Content-Length are refused in whatever case they are written, and so are an empty
    // name and one with a space or colon. A line break in a name or value would begin a header
    // line of its own.
    for (const char* headers : {R"({"host":"a"})", R"({"CONTENT-LENGTH":"1"})", R"({"A B":"1"})",
                                R"({"":"1"})", R"({"A:":"1"})", R"({"A":"x\ny"})", R"({"A\r":"1"})"}) {
        QByteArray body = QByteArray(R"({"options":{"http_headers":)") + headers + "}}";
        JqJsonParser parser;
        EXPECT_EQ(thrownText([&] { parser.parse(body.data(), body.size()); }), QStringLiteral("Bad http_headers"))
            << headers;
    }
    QByteArray broken = R"({"cmd":)";
    JqJsonParser parser;
    // JSON that breaks off has its own message, apart from the one for headers.
    EXPECT_EQ(thrownText([&] { parser.parse(broken.data(), broken.size()); }), QStringLiteral("Failed to parse JSON"));
}
