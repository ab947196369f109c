// The JSON payloads of the virtual-host tasks: what each reads, what a
// broken payload keeps and logs, and the round trip of the forwarded form.
#include "NCAEditDocrootData.h"
#include "NCAEnableForDeplExtraData.h"
#include "NCALog.h"
#include "NCANewVHostExtraData.h"
#include "NCAValidateSSLFilesData.h"

#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "TestLogCapture.h"

#include <gtest/gtest.h>

namespace
{
// Points the global log stream NCA_LOG at a capture while a test runs, because the payload
// constructors take no stream argument and what they report has to be read back from there. A test
// that builds several payloads calls mark() in between, so that linesWith() and errors() count
// just the lines written since then.
class NCAVhostPayloadsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The old stream id has to be saved before the next line overwrites it, otherwise TearDown
        // would put back the wrong one.
        previous = NCA_LOG;
        NCA_LOG = capture.id();
        KDebug::setDebugLevel(NCA_LOG, KDebug::KDBG3);
    }
    // googletest calls this before the fixture is destroyed, so NCA_LOG already names the old
    // stream again when capture goes away.
    void TearDown() override { NCA_LOG = previous; }

    /// Later reads see only what is written from now on.
    void mark() { _mark = capture.text().size(); }
    // Cuts the captured text at _mark, splits the rest into lines and keeps those that contain the
    // needle, compared with regard to case. Without an earlier mark() the offset is 0 and the
    // whole text is searched.
    QStringList linesWith(const QString& needle) const
    {
        QStringList result;
        for (const QString& line : capture.text().mid(_mark).split(QLatin1Char('\n')))
            if (line.contains(needle))
                result << line;
        return result;
    }
    QStringList errors() const { return linesWith(QStringLiteral("ERROR")); }

    TestLogCapture capture;
    KDebug::StreamId previous = KDebug::STDERR;
    // Character offset into capture.text(), not a line number.
    int _mark = 0;
};

// What a record holds when its element names no known key: -1 stands for no port and no id, the
// flags are off and the texts are empty.
void expectDefaults(const NCAVhost::CreateData& d)
{
    EXPECT_TRUE(d.name.isEmpty());
    EXPECT_TRUE(d.templateText.isEmpty());
    EXPECT_EQ(d.port, -1);
    EXPECT_EQ(d.vhostId, -1);
    EXPECT_FALSE(d.sslSupport);
    EXPECT_FALSE(d.forceCreate);
    EXPECT_FALSE(d.isDeployment);
    EXPECT_TRUE(d.sslCertificate.isEmpty() && d.sslCertificateKey.isEmpty() && d.sslCertificateChain.isEmpty());
    EXPECT_TRUE(d.sslAppName.isEmpty());
}
} // namespace

TEST_F(NCAVhostPayloadsTest, NewHostRecordsReadEveryKeyAndRoundTrip)
{
    // The first element sets each member to something other than its default, spells one key
    // "VhostId" and adds an unknown key, which is skipped without an error. The empty object and
    // the bare number 7 test elements that have nothing to read.
    NCANewVHostExtraData payload(QByteArrayLiteral(
        R"([{"name":"shop.test","template":"<VirtualHost *:${port}>","port":8080,"VhostId":4,"ssl_support":true,)"
        R"("ssl_certificate":"/c.crt","ssl_certificate_key":"/c.key","forceCreate":true,"ssl_certificate_chain":"/ch.crt",)"
        R"("ssl_app_name":"app","is_deployment":true,"unknown":[1]},{},7])"));
    ASSERT_TRUE(payload.valid);
    ASSERT_EQ(payload.records.size(), 3);
    const NCAVhost::CreateData& d = payload.records.at(0);
    EXPECT_EQ(d.name, QStringLiteral("shop.test"));
    EXPECT_EQ(d.templateText, QStringLiteral("<VirtualHost *:${port}>"));
    EXPECT_EQ(d.port, 8080);
    EXPECT_EQ(d.vhostId, 4) << "keys are matched without regard to case";
    EXPECT_TRUE(d.sslSupport && d.forceCreate && d.isDeployment);
    EXPECT_EQ(d.sslCertificate, QStringLiteral("/c.crt"));
    EXPECT_EQ(d.sslCertificateKey, QStringLiteral("/c.key"));
    EXPECT_EQ(d.sslCertificateChain, QStringLiteral("/ch.crt"));
    EXPECT_EQ(d.sslAppName, QStringLiteral("app"));
    expectDefaults(payload.records.at(1));
    // The element 7 is not an object, yet it still yields a record with the defaults and leaves
    // the payload valid, so records keeps one entry per array element.
    expectDefaults(payload.records.at(2));
    EXPECT_TRUE(errors().isEmpty());

    // The written form carries every member and reads back into the same records.
    const NCANewVHostExtraData again(payload.toJSON().toLocal8Bit());
    ASSERT_TRUE(again.valid);
    ASSERT_EQ(again.records.size(), 3);
    const NCAVhost::CreateData& r = again.records.at(0);
    EXPECT_EQ(r.name, d.name);
    EXPECT_EQ(r.templateText, d.templateText);
    EXPECT_EQ(r.port, d.port);
    EXPECT_EQ(r.vhostId, d.vhostId);
    EXPECT_EQ(r.sslSupport, d.sslSupport);
    EXPECT_EQ(r.sslCertificate, d.sslCertificate);
    EXPECT_EQ(r.sslCertificateKey, d.sslCertificateKey);
    EXPECT_EQ(r.sslCertificateChain, d.sslCertificateChain);
    EXPECT_EQ(r.forceCreate, d.forceCreate);
    EXPECT_EQ(r.sslAppName, d.sslAppName);
    EXPECT_EQ(r.isDeployment, d.isDeployment);
    expectDefaults(again.records.at(1));

    // The forwarded form: one record holding only a vhost id.
    NCAVhost::CreateData forwarded;
    forwarded.vhostId = 12;
    // Building from a record instead of bytes parses nothing and makes the payload valid at once.
    const NCANewVHostExtraData one(forwarded);
    EXPECT_TRUE(one.valid);
    const KJSONRoot root(one.toJSON());
    const KJSONElement object = root.toElement().arrayItem(0);
    const char* const members[] = {"vhostId", "name", "ssl_support", "port", "template", "ssl_certificate",
                                   "ssl_certificate_key", "forceCreate", "ssl_certificate_chain", "ssl_app_name",
                                   "is_deployment"};
    for (const char* member : members)
        EXPECT_TRUE(object.hasObject(QLatin1String(member))) << member;
    // Unset members are written with their defaults instead of being left out: the port as -1, the
    // SSL flag as a JSON false and the name as an empty text.
    EXPECT_EQ(object.namedObject(QStringLiteral("vhostId")).toInt(), 12);
    EXPECT_EQ(object.namedObject(QStringLiteral("port")).toInt(), -1);
    EXPECT_EQ(object.namedObject(QStringLiteral("ssl_support")).getType(), int(KJSONElement::False));
    EXPECT_EQ(object.namedObject(QStringLiteral("name")).toString(), QString());
    // Empty bytes give a payload that is not valid, but it can still be written out and yields an
    // empty array. simplified() removes the dependence on the writer's whitespace.
    EXPECT_EQ(NCANewVHostExtraData(QByteArray()).toJSON().simplified(), QStringLiteral("[]"));
}

TEST_F(NCAVhostPayloadsTest, BrokenNewHostPayloadsKeepWhatWasReadAndAreNotValid)
{
    // One broken or borderline payload: records is the number of elements kept, and a null logged
    // means that no ERROR line may appear.
    struct Case
    {
        const char* bytes;
        int records;
        bool valid;
        const char* logged;
    };
    // An empty array is valid, empty bytes are not. A present key must have the right type: the
    // port "81" as text, the number 1 as a flag and a null name each end the reading. In the fifth
    // case the first element has been stored by then, so one record remains although the payload
    // is not valid.
    const Case cases[] = {
        {"", 0, false, "Received empty 'New VHost' extra data."},
        {"[]", 0, true, nullptr},
        {"not json", 0, false, "Failed to parse 'New VHost' extra data. NULL json pointer!"},
        {R"({"name":"x"})", 0, false, "Failed to parse 'New VHost' extra data. Element is not of type array!"},
        {R"([{"name":"a","port":80},{"port":"81"}])", 1, false, "Failed to parse 'New VHost' extra data."},
        {R"([{"ssl_support":1}])", 0, false, "Failed to parse 'New VHost' extra data."},
        {R"([{"name":null}])", 0, false, "Failed to parse 'New VHost' extra data."},
    };
    for (const Case& c : cases) {
        // Without a new mark the errors of the earlier cases would be counted again and the check
        // for exactly one line would fail.
        mark();
        const NCANewVHostExtraData payload{QByteArray(c.bytes)};
        EXPECT_EQ(payload.records.size(), c.records) << c.bytes;
        EXPECT_EQ(payload.valid, c.valid) << c.bytes;
        if (c.logged) {
            // This has to be the fatal form, because first() in the next line must not be called
            // on an empty list.
            ASSERT_EQ(errors().size(), 1) << c.bytes;
            EXPECT_TRUE(errors().first().contains(QLatin1String(c.logged))) << errors().first().toStdString();
        } else {
            EXPECT_TRUE(errors().isEmpty()) << c.bytes;
        }
    }
    const NCANewVHostExtraData partial(QByteArrayLiteral(R"([{"name":"a","port":80},{"port":"81"}])"));
    EXPECT_EQ(partial.records.first().name, QStringLiteral("a"));
    EXPECT_EQ(partial.records.first().port, 80);
}

TEST_F(NCAVhostPayloadsTest, FirstElementPayloads)
{
    struct EnableCase
    {
        const char* bytes;
        int vhostId;
        bool updateBlueprint;
        bool logged;
    };
    // Just the first array element counts, so vhostId 6 is ignored. A lacking vhostId is logged,
    // but updateBlueprint is still taken over; the id "5" given as text is logged and leaves both
    // defaults. An empty array keeps the defaults silently, while empty bytes are logged.
    const EnableCase enableCases[] = {
        {R"([{"vhostId":5,"updateBlueprint":true},{"vhostId":6}])", 5, true, false},
        {R"([{"vhostId":5}])", 5, false, false},
        {"[]", -1, false, false},
        {R"([{"updateBlueprint":true}])", -1, true, true},
        {R"([{"vhostId":"5"}])", -1, false, true},
        {"", -1, false, true},
    };
    for (const EnableCase& c : enableCases) {
        mark();
        const NCAEnableForDeplExtraData payload{QByteArray(c.bytes)};
        EXPECT_EQ(payload.vhostId, c.vhostId) << c.bytes;
        EXPECT_EQ(payload.updateBlueprint, c.updateBlueprint) << c.bytes;
        EXPECT_EQ(linesWith(QStringLiteral(
                                        "Parsing extra data for task: Enable vhost for deployment has failed."))
                      .size(),
                  c.logged ? 1 : 0)
            << c.bytes;
    }

    mark();
    const NCAEditDocrootData docroot(QByteArrayLiteral(R"([{"docroot":"/srv/a","real_docroot":"/srv/b","vhostId":3}])"));
    EXPECT_EQ(docroot.vhostId, 3);
    EXPECT_EQ(docroot.docroot, QStringLiteral("/srv/a"));
    EXPECT_EQ(docroot.realDocroot, QStringLiteral("/srv/b"));
    // A lacking id is logged and leaves -1, but the two paths are kept.
    const NCAEditDocrootData noId(QByteArrayLiteral(R"([{"docroot":"/srv/a","real_docroot":"/srv/b"}])"));
    EXPECT_EQ(noId.vhostId, -1);
    EXPECT_EQ(noId.realDocroot, QStringLiteral("/srv/b"));
    EXPECT_EQ(linesWith(QStringLiteral("error while parsing EditVhost extra data. Could not find named object 'vhostId'"))
                  .size(),
              1);
    const NCAEditDocrootData empty(QByteArrayLiteral("[]"));
    EXPECT_EQ(empty.vhostId, -1);
    // Counted since the mark above, so the single ERROR line belongs to the payload without an id;
    // the complete payload and the empty array added none.
    EXPECT_EQ(errors().size(), 1);

    mark();
    const NCAValidateSSLFilesData ssl(QByteArrayLiteral(R"([{"ssl_certificate":"/c","ssl_certificate_key":"/k"}])"));
    EXPECT_TRUE(ssl.valid);
    EXPECT_EQ(ssl.sslCertificate, QStringLiteral("/c"));
    EXPECT_EQ(ssl.sslCertificateKey, QStringLiteral("/k"));
    // The chain is optional: without it the payload is still valid and the text stays empty.
    EXPECT_TRUE(ssl.sslCertificateChain.isEmpty());
    const NCAValidateSSLFilesData none(QByteArrayLiteral("[]"));
    // Unlike the docroot payload, this one treats an empty array as a failure and logs the access
    // to the absent first element.
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(linesWith(QStringLiteral("JSON Index out of bounds!")).size(), 1);
    const NCAValidateSSLFilesData noKey(QByteArrayLiteral(R"([{"ssl_certificate":"/c"}])"));
    // The key file is required, a certificate alone does not make the payload valid.
    EXPECT_FALSE(noKey.valid);
}
