/*
 * Checks how a request record is filled, streamed, printed and reset. Setters fill it, toWire
 * writes it, and fromWire reads it into another record whose fields and rewritten bytes are
 * compared. The hand-built bytes of an untouched record are the shared reference for the default
 * and clear tests. The database id stands outside the stream: reading leaves it alone, while clear
 * resets it.
 */
#include "KMRequest.h"
#include "KMStreamFormat.h"
#include "WireBytes.h"

#include <gtest/gtest.h>

#include <QtCore/QDataStream>
#include <QtCore/QTextStream>

namespace
{
// Fixes the field order: four strings, the HTTPS flag, ten strings, the route count, the uid, app
// id -2, job id -1 and the PHP version. A null string takes 4 bytes, so the record has 16 * 4 + 1
// + 3 * 4 = 77 bytes.
QByteArray defaultRequestBytes()
{
    WireBytes w;
    w.null().null().null().null().boolean(false);
    for (int i = 0; i < 10; ++i)
        w.null(); // full URL, eight super-globals, combined text
    return w.i32(0).null().i32(-2).i32(-1).null().data();
}
} // namespace

TEST(KMRequest, DefaultRecordKeepsNullsThroughTheWire)
{
    const KMRequest request;
    EXPECT_EQ(toWire(request).toHex(), defaultRequestBytes().toHex());

    KMRequest back;
    // Values set beforehand show whether reading overwrites them; the empty PHP version must turn
    // into null.
    back.setDbRequestId(7);
    back.setAppId(3);
    back.setPhpVersion("");
    ASSERT_TRUE(fromWire(defaultRequestBytes(), back));
    EXPECT_EQ(back.getDbRequestId(), 7) << "the database id is not carried";
    EXPECT_EQ(back.getAppId(), KMRequest::INVALID_APP_ID);
    EXPECT_EQ(back.getJobId(), KMRequest::INVALID_JOB_ID);
    EXPECT_TRUE(back.getPhpVersion().isNull());
    EXPECT_TRUE(back.getUri().isNull());
    EXPECT_TRUE(back.getSgSESSION().isNull());
    EXPECT_EQ(toWire(back), defaultRequestBytes());
}

TEST(KMRequest, FilledRecordRoundTrips)
{
    KMRequest request;
    request.setRequestData("/index.php", "srv", "example.com:8080", "/shop?id=1", true, true);
    request.setSuperGlobals("g", "p", "raw", "c", "f", "s", "e", "sess");
    request.setVarExportSuperGlobals("", "{\"a\":1}", QByteArray(), "{}");
    request.setRequestRoute({{"controller", "cart"}, {"action", ""}});
    request.setRequestUid("uid-1");
    request.setAppId(12);
    request.setJobId(99);
    request.setPhpVersion("7.2.1");

    const QByteArray bytes = toWire(request);
    // A route is a count followed by key and value pairs in the order given, and an empty value is
    // kept.
    const QByteArray route = WireBytes().i32(2).bytes("controller").bytes("cart").bytes("action").bytes("").data();
    EXPECT_TRUE(bytes.contains(route));
    EXPECT_TRUE(bytes.endsWith(WireBytes().bytes("uid-1").i32(12).i32(99).bytes("7.2.1").data()));

    KMRequest back;
    ASSERT_TRUE(fromWire(bytes, back));
    EXPECT_EQ(back.getFullUrl(), QByteArray("https://example.com:8080/shop?id=1"));
    EXPECT_TRUE(back.getHttps());
    EXPECT_EQ(back.getSgRAWPOSTDATA(), QByteArray("raw"));
    EXPECT_EQ(back.getSgCOOCKIES(), QByteArray("c"));
    EXPECT_EQ(back.getRequestComponents(), request.getRequestComponents());
    EXPECT_EQ(back.getVarExportSuperGlobals(), request.getVarExportSuperGlobals());
    EXPECT_EQ(toWire(back), bytes);

    for (int cut = 0; cut < bytes.size(); ++cut) {
        KMRequest shortRead;
        EXPECT_FALSE(fromWire(bytes.left(cut), shortRead)) << cut;
    }
    KMRequest hostile;
    QByteArray hostileBytes = toWire(KMRequest());
    // Cuts off the last five 4-byte fields: route count, uid, app id, job id and PHP version. The
    // new tail promises 0x7FFFFFFF pairs but ends after one key, and that half pair must not be
    // stored.
    hostileBytes.truncate(hostileBytes.size() - 4 - 4 - 4 - 4 - 4);
    EXPECT_FALSE(fromWire(hostileBytes + WireBytes().i32(0x7FFFFFFF).bytes("k").data(), hostile));
    EXPECT_TRUE(hostile.getRequestComponents().isEmpty());
}

TEST(KMRequest, CombinedSuperGlobalsAndFullUrl)
{
    KMRequest request;
    // Null and empty parts both become {}; other parts are pasted in as given, without quoting.
    request.setVarExportSuperGlobals(QByteArray(), "", QByteArray(), "");
    EXPECT_EQ(request.getVarExportSuperGlobals(),
              QByteArray("{\"GET\" : {} , \"POST\" : {} , \"SERVER\" : {} , \"COOKIES\" : {}}"));
    request.setVarExportSuperGlobals("[1]", "p", "s", "c");
    EXPECT_EQ(request.getVarExportSuperGlobals(),
              QByteArray("{\"GET\" : [1] , \"POST\" : p , \"SERVER\" : s , \"COOKIES\" : c}"));

    request.setRequestData("s", "h", "host", "/u", false, true);
    EXPECT_EQ(request.getFullUrl(), QByteArray("http://host/u"));
    // With the last flag false no full URL is built, and the one from the call before is dropped.
    request.setRequestData("s", "h", "host", "/u", true, false);
    EXPECT_TRUE(request.getFullUrl().isNull());
    EXPECT_EQ(request.getUri(), QByteArray("/u"));
}

TEST(KMRequest, ClearAndDump)
{
    KMRequest request;
    request.setRequestData("/i.php", "h", "hh", "/u", true, true);
    request.setSuperGlobals("G!", QByteArray(), "R!", "", "F!", "S!", "E!", "X!");
    request.setRequestRoute({{"a", "1"}, {"b", "2"}});
    request.setDbRequestId(4);

    QString text;
    QTextStream stream(&text);
    request.dump(stream);
    stream.flush();
    // The dump leaves out the last byte of a super-global, so G! prints as G, while null and empty
    // ones print as nothing. The database id is not printed.
    EXPECT_EQ(text, QString("\nRequest:\n_scriptName: /i.php\n_host: h\n_httpHost: hh\n_uri: /u\n_https: 1"
                            "\n_fullUrl: https://hh/u\n_sgGET: G\n_sgPOST: \n_sgRAW_POST_DATA: R\n_sgCOOKIES: "
                            "\n_sgFILES: F\n_sgSERVER: S\n_sgENV: E\n_sgSESSION: X"
                            "\n_requestComponents: a:1\n_requestComponents: b:2"));

    request.clear();
    EXPECT_EQ(request.getDbRequestId(), -1);
    EXPECT_EQ(toWire(request), defaultRequestBytes());
}
