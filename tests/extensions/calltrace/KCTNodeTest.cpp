/*
 * Checks the node classes by themselves, without a dump or a builder. One table ties each node
 * kind to its name and to the payload object the factory creates for it. The other test covers
 * preview texts built from partly filled payloads and the numbering of new objects.
 */
#include "KCTFunction.h"
#include "KCTNode.h"
#include "KCTNodeDataFunctionCall.h"
#include "KCTNodeDataSapiHeader.h"
#include "KCTNodeDataStartup.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

namespace
{
TEST(KCTNodeTest, KindsNamesAndPayloads)
{
    struct Case
    {
        qint32 type;
        const char* name;
        // Null only skips the check of the exact class. Whether a payload must exist is decided by
        // withPayload: kInclude has null here, yet newData() must return an object for it.
        const std::type_info* payload; // none for kinds without payload
    };
    // The values -1 and 13 stand for types without a kind of their own: they must give "Unknown"
    // and no payload.
    const Case cases[] = {
        {-1, "Unknown", nullptr},
        {KCTNode::kRoot, "Root", nullptr},
        {KCTNode::kStartup, "RINIT", &typeid(KCTNodeDataStartup)},
        {KCTNode::kShutdown, "RSHUTDOWN", nullptr},
        {KCTNode::kFunctionCall, "Func", &typeid(KCTNodeDataFunctionCall)},
        {KCTNode::kInclude, "Incl", nullptr},
        {KCTNode::kSAPIWrite, "SAPI write", nullptr},
        {KCTNode::kSAPIFlush, "SAPI flush", nullptr},
        {KCTNode::kSAPIHeader, "SAPI header", &typeid(KCTNodeDataSapiHeader)},
        {KCTNode::kSAPISendHeaders, "SAPI send headers", &typeid(KCTNodeDataSapiHeader)},
        {KCTNode::kScriptExit, "Script exit", nullptr},
        {KCTNode::kScriptError, "Script error", nullptr},
        {KCTNode::kScriptCrash, "CRASH", nullptr},
        {KCTNode::kMonitorEvent, "Monitor event", nullptr},
        {13, "Unknown", nullptr},
    };
    const qint32 withPayload[] = {KCTNode::kStartup,     KCTNode::kFunctionCall,     KCTNode::kInclude,
                                  KCTNode::kSAPIWrite,   KCTNode::kSAPIHeader,       KCTNode::kSAPISendHeaders,
                                  KCTNode::kScriptError, KCTNode::kMonitorEvent};
    for (const Case& c : cases) {
        EXPECT_EQ(KCTNode::typeAsString(c.type), QByteArray(c.name)) << c.type;
        // newData() hands over ownership, so the unique_ptr deletes the payload through its base
        // class.
        const std::unique_ptr<KCTNodeData> data(KCTNode::newData(c.type));
        const bool expected = std::find(std::begin(withPayload), std::end(withPayload), c.type) != std::end(withPayload);
        EXPECT_EQ(data != nullptr, expected) << c.type;
        if (data && c.payload) {
            EXPECT_EQ(typeid(*data), *c.payload) << c.type;
        }
    }
    EXPECT_EQ(KCTNode(KCTNode::kScriptCrash).getTextPreview(), QStringLiteral("Script Crash!"));
    EXPECT_EQ(KCTNode(KCTNode::kRoot).getTextPreview(), QStringLiteral(""));
    EXPECT_EQ(KCTNode().typeAsString(), QByteArray("Unknown"));
}

TEST(KCTNodeTest, Previews)
{
    KCTNodeDataStartup startup;
    // The separator is fixed, but the labels are not: an unset URL leaves out "URL: " as well as
    // the value.
    EXPECT_EQ(startup.getTextPreview(), QStringLiteral("REQUEST STARTUP: , "));
    startup.setUrl("/u");
    EXPECT_EQ(startup.getTextPreview(), QStringLiteral("REQUEST STARTUP: , URL: /u"));

    KCTFunction plain;
    plain.setName("main");
    KCTNodeDataFunctionCall call;
    // Without a function the preview is a null string, not merely an empty one. With a function
    // but no scope it has no leading "::".
    EXPECT_TRUE(call.getTextPreview().isNull());
    call._func = &plain;
    EXPECT_EQ(call.getTextPreview(), QStringLiteral("main()"));

    // Ids: one sequence per class of object, each rising by one.
    KCTNode a, b;
    KCTNodeDataSapiHeader p, q;
    KCTFunction f, g;
    // Only differences are compared, because the counters run on for the whole process and their
    // absolute values depend on what was created earlier.
    EXPECT_EQ(b._id, a._id + 1);
    EXPECT_EQ(q._id, p._id + 1);
    EXPECT_EQ(g._id, f._id + 1);
}
} // namespace
