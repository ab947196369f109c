#include "KMEvent.h"
#include "KMStreamFormat.h"
#include "WireBytes.h"

#include <gtest/gtest.h>

#include <QtCore/QDataStream>
#include <QtCore/QSet>
#include <QtCore/QTextStream>

#include <cfloat>
#include <climits>
#include <sys/wait.h>
#include <unistd.h>

using D = KMonitorDefines;

namespace
{
// The fifteen extra attributes of a new event, in the order both the event
// and the extra-attribute blob write them.
WireBytes& defaultAttributes(WireBytes& w)
{
    w.null().null().null().i32(0).f64(0).i32(0).f64(0).f64(0).i32(0).f64(0).f64(0).i32(0).f64(0).f64(0);
    return w.null();
}

// An event with every field at an extreme or unusual value.
KMEvent extremeEvent()
{
    KMEvent e;
    e.setIsLight(false);
    e.setEventId(INT_MIN);
    e.setEventType(D::ET_DEPL_APP_ROLLBACKED_ERROR);
    e.setFirstOccurance(0x80000000LL);
    e.setLastOccurance(0x100000005LL);
    e.setRepeats(INT_MAX);
    e.setAggHint(QByteArray(""));
    e.setSeverity(D::ES_INFO);
    e.setExtraData(QByteArray("a\0b", 3));
    e.setReporterAggHint("hint");
    e.addBacktrace("/f.php", 65535, "C", "o", "m", true);
    e.addFuncArg(QByteArray("x\0", 2));
    e.addFuncArg(QByteArray());
    e.setAttUserData("u");
    e.setAttErrorType(D::EPET_USER_DEPRECATED);
    e.setAttLoad(1.5f);
    e.setAttExecTime(-1);
    e.setAttAvgExecTime(FLT_MAX);
    e.setAttExecTimeChangePercent(-0.25f);
    e.setAttMemUsage(INT_MAX);
    e.setAttAvgMemUsage(-1.0f);
    e.setAttOutSize(INT_MIN);
    e.setAttJavaBacktrace("jb");
    e.setAttNodeId("node-1");
    e.setAttRandomSeed(123456);
    e.setLocation("/loc.php", 42, "fn", "Cls");
    e.setMatchedRule(77, "rule", QByteArray());
    e.setTracingEventId(0);
    e.setTracingDumpFileName("dump.ktr");
    e.addActionInstructions(KMActionInstructions(true, 60, "ops@example.com", QString(), 0));
    e.addActionInstructions(KMActionInstructions(false, 0, QByteArray(), QStringLiteral("http://h/\u00e9"), 1));
    // Not carried by the byte form:
    e.setClusterIssueId(5);
    e.setAttJobSkew(9);
    e.setMatchedRuleTracingMode(D::ETM_ALWAYS);
    e.setMatchedRuleTracingDuration(30);
    e.setForceRuleName("only");
    e.setIsGroupOfOne(true);
    return e;
}

QByteArray extremeEventBytes()
{
    return WireBytes()
        .boolean(false)    // light
        .i32(INT_MIN)      // event id
        .i8(30)            // type
        .i32(0x80000000LL) // first occurrence, low 32 bits
        .i32(5)            // last occurrence, low 32 bits
        .i32(INT_MAX)      // repeats
        .null()            // aggregation key
        .bytes("")         // aggregation hint
        .i8(-1)            // severity
        .bytes(QByteArray("a\0b", 3))
        .bytes("hint")
        .i32(1)
        .bytes("/f.php")
        .i16(0xFFFF)
        .bytes("C")
        .bytes("o")
        .bytes("m")
        .boolean(true)
        .i32(2)
        .bytes(QByteArray("x\0", 2))
        .null()
        .bytes("u")
        .null()
        .null() // user data, class, error string
        .i32(16384)
        .f64(1.5)
        .i32(-1)
        .f64(static_cast<double>(FLT_MAX))
        .f64(-0.25)
        .i32(INT_MAX)
        .f64(-1.0)
        .f64(0)
        .i32(INT_MIN)
        .f64(0)
        .f64(0)
        .bytes("jb")
        .bytes("node-1")
        .i32(123456)
        .bytes("/loc.php")
        .i32(42)
        .bytes("Cls::fn")
        .i32(77)
        .bytes("rule")
        .null()
        .i32(0)
        .bytes("dump.ktr")
        .i32(2)
        .i32(0)
        .boolean(true)
        .i32(60)
        .bytes("ops@example.com")
        .text(QString())
        .i32(1)
        .boolean(false)
        .i32(0)
        .null()
        .text(QStringLiteral("http://h/\u00e9"))
        .data();
}
} // namespace

TEST(KMEvent, ExtremeEventHasTheExactByteFormAndReadsBack)
{
    const KMEvent e = extremeEvent();
    EXPECT_EQ(toWire(e).toHex(), extremeEventBytes().toHex());

    KMEvent back;
    ASSERT_TRUE(fromWire(extremeEventBytes(), back));
    EXPECT_FALSE(back.isLight());
    EXPECT_EQ(back.getEventId(), INT_MIN);
    EXPECT_EQ(back.getEventType(), D::ET_DEPL_APP_ROLLBACKED_ERROR);
    EXPECT_EQ(back.getFirstOccurance(), 2147483648LL);
    EXPECT_EQ(back.getLastOccurance(), 5);
    EXPECT_EQ(back.getRepeats(), INT_MAX);
    EXPECT_TRUE(back.getAggKey().isNull());
    EXPECT_FALSE(back.getAggHint().isNull());
    EXPECT_EQ(back.getSeverity(), D::ES_INFO);
    EXPECT_EQ(back.getExtraData(), QByteArray("a\0b", 3));
    ASSERT_EQ(back.getBacktrace().size(), 1);
    EXPECT_EQ(back.getBacktrace().at(0)._line, 65535);
    EXPECT_EQ(back.getFunctioArgs(), FunctionArgs_t({QByteArray("x\0", 2), QByteArray()}));
    EXPECT_FLOAT_EQ(back.getAttLoad(), 1.5f);
    EXPECT_EQ(back.getAttAvgExecTime(), FLT_MAX);
    EXPECT_EQ(back.getAttOutSize(), INT_MIN);
    EXPECT_EQ(back.getAttNodeId(), QByteArray("node-1"));
    EXPECT_EQ(back.getAttRandomSeed(), 123456);
    EXPECT_EQ(back.getLocFunctionName(), QByteArray("Cls::fn"));
    EXPECT_EQ(back.getLocLine(), 42);
    EXPECT_EQ(back.getMatchedRuleId(), 77);
    EXPECT_EQ(back.getTracingEventId(), 0);
    EXPECT_EQ(back.getActionsInstructionsList(), e.getActionsInstructionsList());
    // Fields the byte form does not carry keep the reader's values.
    EXPECT_EQ(back.getClusterIssueId(), -1);
    EXPECT_EQ(back.getAttJobSkew(), 0);
    EXPECT_EQ(back.getMatchedRuleTracingMode(), 0);
    EXPECT_EQ(back.getMatchedRuleTracingDuration(), 0);
    EXPECT_TRUE(back.getForceRuleName().isNull());
    EXPECT_FALSE(back.isGroupOfOne());
    EXPECT_EQ(toWire(back), extremeEventBytes());
}

TEST(KMEvent, NewEventDefaultsOnTheWire)
{
    KMEvent e;
    e.setAttRandomSeed(7);
    const QByteArray bytes = toWire(e);
    WireBytes w;
    w.boolean(true)
        .i32(-1)
        .i8(32)
        .i32(0)
        .i32(0)
        .i32(-1)
        .null()
        .null()
        .i8(2)
        .null()
        .null()
        .i32(0)  // backtrace
        .i32(0); // function arguments
    defaultAttributes(w)
        .bytes("") // node id: empty, not null
        .i32(7)
        .null()
        .i32(-1)
        .null()
        .i32(-1)
        .null()
        .null()
        .i32(-1)
        .null()
        .i32(0);
    const QByteArray expected = w.data();
    EXPECT_EQ(bytes.toHex(), expected.toHex());
}

TEST(KMEvent, NoneTypeAndInfoSeverityAreSignExtendedBytes)
{
    KMEvent e;
    e.setSeverity(D::ES_INFO);
    const QByteArray bytes = toWire(e);
    EXPECT_EQ(static_cast<quint8>(bytes.at(5)), 0x20);
    KMEvent back;
    ASSERT_TRUE(fromWire(bytes, back));
    EXPECT_EQ(back.getEventType(), 32);
    EXPECT_EQ(back.getSeverity(), -1);
}

TEST(KMEvent, DeletedEventWritesNothing)
{
    KMEvent e = extremeEvent();
    e.setDeleted(true);
    EXPECT_TRUE(toWire(e).isEmpty());
}

TEST(KMEvent, TruncatedBuffersAreRejectedAtEveryLength)
{
    const QByteArray full = extremeEventBytes();
    for (int cut = 0; cut < full.size(); ++cut) {
        KMEvent back;
        EXPECT_FALSE(fromWire(full.left(cut), back)) << cut;
        EXPECT_LE(back.getActionsInstructionsList().size(), 1) << cut;
    }
}

TEST(KMEvent, HostileCountsDoNotAllocateOrLoop)
{
    // A header, then a function-argument count of two billion and nothing else.
    const QByteArray head =
        WireBytes().boolean(true).i32(1).i8(0).i32(0).i32(0).i32(1).null().null().i8(0).null().null().i32(0).data();
    KMEvent back;
    EXPECT_FALSE(fromWire(head + WireBytes().i32(0x7FFFFFFF).bytes("one").data(), back));
    EXPECT_EQ(back.getFunctioArgs().size(), 1);

    // A corrupt text (odd UTF-16 byte length) in an action ends the read.
    QByteArray bytes = toWire(KMEvent());
    bytes.chop(4);
    bytes += WireBytes().i32(1).i32(1).boolean(true).i32(0).null().i32(3).raw("abc").data();
    KMEvent withAction;
    EXPECT_FALSE(fromWire(bytes, withAction));
    EXPECT_TRUE(withAction.getActionsInstructionsList().isEmpty());
}

TEST(KMEvent, ClearRestoresDefaultsButKeepsTheDeletedFlag)
{
    KMEvent e = extremeEvent();
    e.setDeleted(true);
    e.clear();
    EXPECT_TRUE(e.isDeleted());
    EXPECT_TRUE(e.getBacktrace().isEmpty());
    EXPECT_TRUE(e.getFunctioArgs().isEmpty());
    EXPECT_TRUE(e.getActionsInstructionsList().isEmpty());
    EXPECT_TRUE(e.getForceRuleName().isNull());
    EXPECT_EQ(e.getClusterIssueId(), -1);
    EXPECT_EQ(e.getEventType(), D::ET_NONE);
    EXPECT_EQ(e.getAttNodeId(), QByteArray(""));
    EXPECT_FALSE(e.getAttNodeId().isNull());
    e.setDeleted(false);
    KMEvent fresh;
    e.setAttRandomSeed(0);
    fresh.setAttRandomSeed(0);
    EXPECT_EQ(toWire(e), toWire(fresh));
}

TEST(KMEvent, RandomSeedsDifferWithinOneSecondAndLeaveRandAlone)
{
    srand(4242);
    const int expectedRand = rand();
    srand(4242);
    QSet<qint32> seeds;
    for (int i = 0; i < 1000; ++i) {
        KMEvent e;
        EXPECT_GE(e.getAttRandomSeed(), 0);
        seeds.insert(e.getAttRandomSeed());
        e.clear();
        seeds.insert(e.getAttRandomSeed());
    }
    EXPECT_GT(seeds.size(), 1990);
    EXPECT_EQ(rand(), expectedRand) << "events must not reseed or draw from the shared generator";
}

TEST(KMEvent, AForkedWorkerDrawsSeedsOfItsOwn)
{
    KMEvent seeded; // the parent's generator is in use before the fork
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qint32 seeds[8];
        for (qint32& seed : seeds)
            seed = KMEvent().getAttRandomSeed();
        const bool written = ::write(channel[1], seeds, sizeof(seeds)) == ssize_t(sizeof(seeds));
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    qint32 childSeeds[8];
    const bool read = ::read(channel[0], childSeeds, sizeof(childSeeds)) == ssize_t(sizeof(childSeeds));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(read);
    // Without a seed of its own the child would repeat the parent's next draws.
    QList<qint32> parentSeeds, childList;
    for (int i = 0; i < 8; ++i) {
        parentSeeds << KMEvent().getAttRandomSeed();
        childList << childSeeds[i];
    }
    EXPECT_NE(parentSeeds, childList);
}

TEST(KMEvent, ExtraAttributeBlob)
{
    KMEvent fresh;
    const QByteArray blob = KMEvent::serializeExtData(fresh);
    WireBytes w;
    w.i32(1);
    const QByteArray expected = defaultAttributes(w).data();
    EXPECT_EQ(blob.toHex(), expected.toHex());

    QMap<D::EVENT_EXTRA_ATTRIBUTES_t, QVariant> attributes;
    KMEvent::unSerializedExtData(blob, attributes);
    EXPECT_EQ(attributes.size(), 11);
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
        EXPECT_EQ(it.value().toInt(), 0) << it.key();

    KMEvent e = extremeEvent();
    attributes.clear();
    attributes.insert(D::EEA_EXEC_TIME, QVariant(99));
    KMEvent::unSerializedExtData(KMEvent::serializeExtData(e), attributes);
    EXPECT_EQ(attributes.value(D::EEA_USER_DATA).toByteArray(), QByteArray("u"));
    EXPECT_FALSE(attributes.contains(D::EEA_CLASS));
    EXPECT_EQ(attributes.value(D::EEA_ERROR_TYPE).userType(), QMetaType::Int);
    EXPECT_EQ(attributes.value(D::EEA_LOAD).userType(), QMetaType::Float);
    EXPECT_EQ(attributes.value(D::EEA_LOAD).toFloat(), 1.5f);
    EXPECT_EQ(attributes.value(D::EEA_EXEC_TIME).toInt(), 99) << "-1 is absent: the map keeps its entry";
    EXPECT_FALSE(attributes.contains(D::EEA_AVG_MEM_USAGE)) << "-1.0 is absent";
    EXPECT_EQ(attributes.value(D::EEA_JAVA_BACKTRACE).toByteArray(), QByteArray("jb"));

    QByteArray otherVersion = blob;
    otherVersion[3] = 2;
    QMap<D::EVENT_EXTRA_ATTRIBUTES_t, QVariant> untouched;
    KMEvent::unSerializedExtData(otherVersion, untouched);
    EXPECT_TRUE(untouched.isEmpty());
    KMEvent::unSerializedExtData(blob.left(10), untouched);
    EXPECT_TRUE(untouched.isEmpty()) << "a cut blob stops before the cut value";
}

TEST(KMEvent, GroupOfOneIsForDeploymentTypes)
{
    const struct
    {
        int type;
        bool groupOfOne;
    } cases[] = {{20, false}, {21, true}, {30, true}, {31, false}, {0, false}, {32, false}};
    for (const auto& c : cases) {
        KMEvent e;
        e.setEventType(static_cast<D::EVENT_TYPES_t>(c.type));
        EXPECT_EQ(e.isCreateGroupOfOne(), c.groupOfOne) << c.type;
    }
}

TEST(KMEvent, LocationAndDump)
{
    KMEvent e;
    e.setLocation("/x.php", 3, "f", QByteArray());
    EXPECT_EQ(e.getLocFunctionName(), QByteArray("f"));
    e.setLocation("/x.php", 3, "f", "K");
    EXPECT_EQ(e.getLocFunctionName(), QByteArray("K::f"));
    e.addBacktrace("/b.php", 8, "K", "obj", "f", false);
    e.addFuncArg("arg1X");
    e.setAttLoad(2.5f);

    QString text;
    QTextStream stream(&text);
    e.dump(stream);
    stream.flush();
    EXPECT_TRUE(text.startsWith("\nEvent:\n* General\n** _deleted: 0\n** _eventId: -1\n** _eventType: 32\n"));
    EXPECT_TRUE(text.contains("\n* Backtrace\n** Level: 1\n*** _fileName: /b.php\n*** _line: 8\n"
                              "*** _functionName: f\n*** _objectName: obj\n*** _className: K\n*** _static: 0"));
    EXPECT_TRUE(text.contains("\n* Func Args:\n** Arg: 1\n*** arg1\n* Attributes"));
    EXPECT_TRUE(text.contains("\n** _attLoad: 2.5\n"));
    EXPECT_TRUE(text.contains("\n* Location\n** _locFileName: /x.php\n** _locLine: 3\n** _locFunctionName: K::f"));
    EXPECT_TRUE(text.endsWith("\n** _tracingEventId: -1\n** _tracingDumpFileName: "));
}
