/*
 * Checks a tracing record in its binary and text forms. The default record is compared with
 * hand-built bytes; a filled one is written, read into a second record and written again to show
 * that nothing is lost. Reading replaces what the target held before, and clear brings a record
 * back to the default bytes.
 */
#include "KMTracingData.h"
#include "KMStreamFormat.h"
#include "WireBytes.h"

#include <gtest/gtest.h>

#include <QtCore/QDataStream>

TEST(KMTracingData, DefaultRecordIsFortyNineExactBytes)
{
    // In order: id, five strings, four integers, the update flag, app id and the lite-trace value.
    // A null string takes 4 bytes like an integer, and the flag takes 1, so 12 * 4 + 1 = 49.
    const QByteArray expected = WireBytes()
                                    .i32(-1)
                                    .null()
                                    .null()
                                    .null()
                                    .null()
                                    .null()
                                    .i32(-1)
                                    .i32(-1)
                                    .i32(-1)
                                    .i32(-1)
                                    .boolean(false)
                                    .i32(-1)
                                    .i32(0)
                                    .data();
    const QByteArray bytes = toWire(KMTracingData());
    ASSERT_EQ(bytes.size(), 49);
    EXPECT_EQ(bytes.toHex(), expected.toHex());

    KMTracingData back;
    // Set beforehand, so that a reader skipping these fields would be noticed.
    back.setId(5);
    back.setFilePath("x");
    ASSERT_TRUE(fromWire(bytes, back));
    EXPECT_EQ(back.getId(), -1);
    EXPECT_TRUE(back.getFilePath().isNull());
    EXPECT_EQ(back.getAppId(), -1);
    EXPECT_EQ(back.getIsLiteTrace(), 0);
    EXPECT_FALSE(back.getTracingUpdate());
}

TEST(KMTracingData, FilledRecordRoundTripsAndShortInputFails)
{
    KMTracingData data;
    data.setId(3);
    data.setTraceId("0.1.2");
    data.setFilePath("/tmp/t.ktr");
    data.setHost("h");
    data.setOriginatingUrl("http://h/a");
    // Empty, not null: the two have different bytes, and reading must keep them apart.
    data.setFinalUrl("");
    data.setSize(1024);
    data.setReason(2);
    data.setTime(1700000000);
    data.setNodeId(4);
    data.setTracingUpdate(true);
    data.setAppId(8);
    data.setIsLiteTrace(1);
    const QByteArray bytes = toWire(data);

    KMTracingData back;
    ASSERT_TRUE(fromWire(bytes, back));
    EXPECT_TRUE(back.getTracingUpdate());
    EXPECT_FALSE(back.getFinalUrl().isNull());
    // The text form omits the update flag, so comparing toString alone would not show its loss;
    // the bytes do.
    EXPECT_EQ(toWire(back), bytes);
    EXPECT_EQ(back.toString(), data.toString());

    // The record has no optional tail, so each shorter prefix has to fail, even one that lacks a
    // single byte.
    for (int cut = 0; cut < bytes.size(); ++cut) {
        KMTracingData shortRead;
        EXPECT_FALSE(fromWire(bytes.left(cut), shortRead)) << cut;
    }

    data.clear();
    EXPECT_EQ(toWire(data), toWire(KMTracingData()));
}

TEST(KMTracingData, TextForm)
{
    EXPECT_EQ(KMTracingData().toString(), QString("ID             : -1\n"
                                                  "Trace ID       : \n"
                                                  "Filepath       : \n"
                                                  "Host           : \n"
                                                  "Originating URL: \n"
                                                  "Final URL      : \n"
                                                  "Size           : -1\n"
                                                  "Reason         : -1\n"
                                                  "Time           : -1\n"
                                                  "Node ID        : -1\n"
                                                  "App ID         : -1\n"
                                                  "Is Lite Trace  : 0\n"));
    KMTracingData data;
    data.setFilePath("/t/x.ktr");
    data.setTracingUpdate(true);
    EXPECT_TRUE(data.toString().contains("Filepath       : /t/x.ktr\n"));
    // The update flag has no line in the text, even when it is set.
    EXPECT_FALSE(data.toString().contains("true"));
}
