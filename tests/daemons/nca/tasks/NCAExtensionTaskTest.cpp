// Enabling and disabling extensions in the ini files of each requested PHP
// version, on a node with PHP 8.1 and 8.2 (8.2 active): the line goes into
// the edited version's files, the blueprint row follows when asked, event 17
// says whether PHP must restart, and the node is marked when it must.
#include "BlueprintFixture.h"

#include "KEventHandler.h"
#include "KException.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtension.h"
#include "NCAExtensionTaskHandler.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCARestartManager.h"
#include "NCATask.h"

namespace
{
// Keeps each status event as one line of text in order of arrival, so a test can compare the whole
// sequence at once. The PHP version is not part of that text: two versions edited by one task give
// two equal lines, and only their number shows that both were handled.
class ExtensionEventRecorder : public KEventHandler
{
public:
    ExtensionEventRecorder() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(NCAEventId::ExtensionStatusChanged, this, &ExtensionEventRecorder::on);
    }
    ~ExtensionEventRecorder() override
    {
        // The dispatcher is shared, so a recorder left connected could still be called after it is
        // destroyed.
        disconnectEvent(NCAEventId::ExtensionStatusChanged, this, &ExtensionEventRecorder::on);
    }
    void on(NCAExtentionStatusChangedEvent& event)
    {
        seen << QStringLiteral("%1 enabled=%2 blueprint=%3 restart=%4")
                    .arg(event._extensionName)
                    .arg(event._enabled)
                    .arg(event._updateBlueprint)
                    .arg(event._requiresRestart);
    }
    QStringList seen;
};
} // namespace

class NCAExtensionTaskTest : public BlueprintFixture
{
protected:
    void SetUp() override
    {
        BlueprintFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the rest has to
        // be skipped here by hand.
        if (HasFatalFailure())
            return;
        serveRunningValues("[{\"name\":\"precision\",\"value\":\"14\"}]");
        seed(false);
        NCARestartManager::get()->setState(NCARestartManager::Idle);
        recorder.reset(new ExtensionEventRecorder);
    }
    void TearDown() override
    {
        // The recorder disconnects first, while what the base fixture set up still exists.
        recorder.reset();
        NCARestartManager::get()->setState(NCARestartManager::Idle);
        BlueprintFixture::TearDown();
    }
    // Builds the task in memory and calls the handler directly, so no queue row is involved. Ids 4
    // and 10 enable; whatever else is passed disables, which here is 5.
    void run(int taskId, const QByteArray& extraData, bool updateBlueprint)
    {
        NCATask task(config, NCAContext());
        task._taskId = taskId;
        task._nodeId = -1;
        task._extraData = extraData;
        if (taskId == 4 || taskId == 10)
            NCAExtensionTaskHandler::doEnableExtension(task, conn, updateBlueprint);
        else
            NCAExtensionTaskHandler::doDisableExtension(task, conn, updateBlueprint);
    }
    // Stores the extension as installed for one version, with that version's php.ini as its file,
    // so a test decides what the blueprint claims before the task runs.
    void blueprintRow(const QString& name, const QString& version, bool loaded)
    {
        NCAExtension row(NCAExtension::EXTENSION_PHP);
        row.name = name;
        row.installed = 1;
        row.loaded = loaded ? 1 : 0;
        row.iniFile = path(QStringLiteral("php/%1/etc/php.ini").arg(version));
        row.phpVersion = version;
        row.update(conn);
    }
    QString text(const QString& relative) { return QString::fromUtf8(install.readFile(relative)); }

    std::unique_ptr<ExtensionEventRecorder> recorder;
};

TEST_F(NCAExtensionTaskTest, EnablingWritesTheLineIntoEachRequestedVersion)
{
    blueprintRow(QStringLiteral("mbstring"), QStringLiteral("8.1"), false);
    blueprintRow(QStringLiteral("mbstring"), QStringLiteral("8.2"), false);
    // The blanks around 8.1 and mbstring have to be trimmed: the 8.1 file must be found and the
    // events below name plain mbstring.
    run(4, "{\"phpVersions\":[\" 8.1\",\"8.2\"],\"extensions\":[\" mbstring \"]}", true);

    for (const char* version : {"8.1", "8.2"}) {
        const QString ini = text(QStringLiteral("php/%1/etc/php.ini").arg(QLatin1String(version)));
        // Exactly one match means the line was added and not doubled; the next check shows that
        // the old first line still leads the file.
        EXPECT_EQ(ini.count(QStringLiteral("mbstring.so")), 1) << version << ini.toStdString();
        EXPECT_TRUE(ini.startsWith(QStringLiteral("; the version's php.ini\n"))) << version;
        EXPECT_EQ(NCAExtension::loadByName(conn, QStringLiteral("mbstring"), QLatin1String(version)).loaded, 1);
    }
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("mbstring enabled=1 blueprint=1 restart=1"),
                                           QStringLiteral("mbstring enabled=1 blueprint=1 restart=1")}));
    EXPECT_EQ(NCARestartManager::get()->state(), 2);

    // Present and loaded: nothing to do, no restart.
    NCARestartManager::get()->setState(0);
    recorder->seen.clear();
    blueprintRow(QStringLiteral("mbstring"), QStringLiteral("8.2"), true);
    const QString before = text(QStringLiteral("php/8.2/etc/php.ini"));
    // A bare array names no versions, so the active one, 8.2, is used. The event is raised even
    // though nothing changes, but with restart=0, and the state stays as it was set above.
    run(10, "[\"mbstring\"]", false);
    EXPECT_EQ(text(QStringLiteral("php/8.2/etc/php.ini")), before);
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("mbstring enabled=1 blueprint=0 restart=0")}));
    EXPECT_EQ(NCARestartManager::get()->state(), 0);

    // Unknown names: enabling throws, disabling is only logged.
    EXPECT_THROW(run(4, "[\"no_such_ext\"]", true), KException);
    EXPECT_NO_THROW(run(5, "[\"no_such_ext\"]", true));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Don't know how to disable extension 'no_such_ext'")));
    // Not JSON: nothing is done.
    EXPECT_THROW(run(4, "nope", true), KException);
}

TEST_F(NCAExtensionTaskTest, DisablingRemovesTheFirstLineInPathOrderOnly)
{
    blueprintRow(QStringLiteral("curl"), QStringLiteral("8.2"), true);
    run(5, "[\"curl\"]", true);
    // conf.d/curl.ini comes before php.ini: its line goes, php.ini keeps its own.
    EXPECT_FALSE(text(QStringLiteral("php/8.2/etc/conf.d/curl.ini")).contains(QStringLiteral("extension")));
    // Only the extension line goes; the extension's own settings in the same file stay.
    EXPECT_TRUE(text(QStringLiteral("php/8.2/etc/conf.d/curl.ini")).contains(QStringLiteral("curl.cainfo")));
    EXPECT_TRUE(text(QStringLiteral("php/8.2/etc/php.ini")).contains(QStringLiteral("curl.so")));
    // No version was given, so 8.1 keeps its line.
    EXPECT_TRUE(text(QStringLiteral("php/8.1/etc/conf.d/curl.ini")).contains(QStringLiteral("extension=curl.so")));
    // The row drops from 1 to 0 although php.ini still names curl.so, so loaded=0 is no proof that
    // no line is left in the files.
    EXPECT_EQ(NCAExtension::loadByName(conn, QStringLiteral("curl"), QStringLiteral("8.2")).loaded, 0);
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("curl enabled=0 blueprint=1 restart=1")}));
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
}
