// The extension manager's line goes last among the "extension" lines written
// to an ini file; every other line keeps its order.
#include "NCAExtensionSorter.h"

#include "KScanDir.h"
#include "NCALog.h"
#include "TestFiles.h"
#include "TestLogCapture.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

KScanDirDirectiveValueExVec_t lines(const QStringList& values)
{
    KScanDirDirectiveValueExVec_t result;
    for (const QString& value : values)
        result << KScanDirDirectiveValueEx{QStringLiteral("extension"), {value, QStringLiteral("/x.ini"), QString()}};
    return result;
}

QStringList valuesOf(const KScanDirDirectiveValueExVec_t& vector)
{
    QStringList values;
    for (const KScanDirDirectiveValueEx& v : vector)
        values << v.directive_data.value;
    return values;
}

class NCAExtensionSorterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        previous = NCA_LOG;
        NCA_LOG = log.id();
        KDebug::setDebugLevel(NCA_LOG, KDebug::KDBG2);
    }
    void TearDown() override { NCA_LOG = previous; }

    TestLogCapture log;
    KDebug::StreamId previous = KDebug::STDERR;
};

TEST_F(NCAExtensionSorterTest, TheManagerGoesLast)
{
    struct Case
    {
        QStringList in;
        QStringList out;
    };
    const Case cases[] = {
        {{"a.so", "/opt/x/lib/KovoExtensionManager.so", "b.so"}, {"a.so", "b.so", "/opt/x/lib/KovoExtensionManager.so"}},
        {{"c.so", "a.so", "b.so"}, {"c.so", "a.so", "b.so"}},
        {{"a.so", "b.so", "lib/KovoExtensionManager.so"}, {"a.so", "b.so", "lib/KovoExtensionManager.so"}},
        {{"/X/KOVOEXTENSIONMANAGER.SO", "a.so"}, {"a.so", "/X/KOVOEXTENSIONMANAGER.SO"}},
        {{"m1/kovoextensionmanager.so", "a.so", "m2/KovoExtensionManager.so", "b.so"},
         {"a.so", "b.so", "m1/kovoextensionmanager.so", "m2/KovoExtensionManager.so"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.join(QLatin1Char(' ')).toStdString());
        KScanDirDirectiveValueExVec_t values = lines(c.in);
        NCAExtensionSorter().sort(values);
        EXPECT_EQ(valuesOf(values), c.out);
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("Extensions sort result:")).size(), 5);
    EXPECT_EQ(log.linesWith(QStringLiteral("extension=b.so")).size(), 4);
}

TEST_F(NCAExtensionSorterTest, AnEmptyListStaysEmptyAndIsNotLogged)
{
    KScanDirDirectiveValueExVec_t values;
    NCAExtensionSorter().sort(values);
    EXPECT_TRUE(values.isEmpty());
    EXPECT_TRUE(log.text().isEmpty());
}

TEST_F(NCAExtensionSorterTest, AnIniFileIsWrittenWithTheManagerAfterTheOtherExtensions)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("php.ini"));
    TestFiles::write(ini, "; php\nextension=/opt/k/lib/KovoExtensionManager.so\nextension=a.so\nextension=b.so\nmemory_limit=1\n");
    KScanDir scanDir(KDebug::DEVNULL);
    scanDir.addFile(ini);
    scanDir.scan();
    scanDir.setExtensionsWriteSorter(new NCAExtensionSorter);
    scanDir.flush();
    EXPECT_EQ(TestFiles::read(ini).toStdString(),
              std::string("; php\nextension=a.so\nextension=b.so\n"
                          "extension=/opt/k/lib/KovoExtensionManager.so\nmemory_limit=1\n"));
}

} // namespace
