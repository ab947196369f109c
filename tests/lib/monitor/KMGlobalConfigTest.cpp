#include "KMGlobalConfig.h"
#include "TestInstallation.h"

#include <gtest/gtest.h>

namespace {

QString webApiAddress()
{
    const KMGlobalConfig& config = KMGlobalConfig::get();
    return QStringLiteral("%1:%2").arg(config.getWebserverIp()).arg(config.getUiWebserverPort());
}

class KMGlobalConfigTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_install.isValid()); }

    QByteArray globals() const { return QFile::encodeName(_install.path(QStringLiteral("etc/KovoGlobalDirectives.ini"))); }
    void writeGui(const QByteArray& content) const { _install.writeFile(QStringLiteral("gui/config/ks_ui.ini"), content); }
    QByteArray writeOther(const QByteArray& content) const
    {
        _install.writeFile(QStringLiteral("etc/other.ini"), content);
        return QFile::encodeName(_install.path(QStringLiteral("etc/other.ini")));
    }

    TestInstallation _install;
};

// Kept first: the singleton is process-wide.
TEST_F(KMGlobalConfigTest, DefaultsBeforeAnyLoad)
{
    const KMGlobalConfig& config = KMGlobalConfig::get();
    EXPECT_EQ(webApiAddress(), QStringLiteral("127.0.0.1:10081"));
    EXPECT_EQ(config.getWebapiKey(), QStringLiteral("kovo-nca"));
    EXPECT_EQ(config.getUserWebserverPort(), 10083);
    EXPECT_TRUE(config.getEtcDir().isEmpty());
    EXPECT_TRUE(config.getDataDir().isEmpty());
    EXPECT_TRUE(config.getSendMailFrom().isEmpty());
    EXPECT_EQ(config.getLog(), KDebug::STDERR);
    EXPECT_EQ(&config, &KMGlobalConfig::get());
}

TEST_F(KMGlobalConfigTest, ReadsTheInstallationsGlobalDirectivesAndGuiPort)
{
    writeGui("[gui]\nkovo_gui.defaultPort = 10091\n");
    KMGlobalConfig& config = KMGlobalConfig::get();
    config.loadConfiguration(globals());
    EXPECT_EQ(config.getEtcDir(), _install.path(QStringLiteral("etc")));
    EXPECT_EQ(config.getDataDir(), _install.path(QStringLiteral("var")));
    EXPECT_EQ(config.getWebserverIp(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(config.getUserWebserverPort(), 10083);
    EXPECT_EQ(config.getUiWebserverPort(), 10091);
    EXPECT_EQ(config.getWebapiKey(), QStringLiteral("kovo-nca"));
}

TEST_F(KMGlobalConfigTest, QuotedAndPaddedValuesAreTrimmed)
{
    KMGlobalConfig& config = KMGlobalConfig::get();
    config.loadConfiguration(writeOther("kovo.user_webserver_ip = \"10.0.0.7\"  \n"
                                        "kovo.webapi_key=  \"gui-key\"  \n"
                                        "kovo.conf_dir=\"/opt/kovo/etc\"\n"
                                        "kovo.data_dir=   /opt/kovo/var   \n"
                                        "kovo.user_webserver_port= \"9083\" \n"));
    EXPECT_EQ(config.getWebserverIp(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(config.getWebapiKey(), QStringLiteral("gui-key"));
    EXPECT_EQ(config.getEtcDir(), QStringLiteral("/opt/kovo/etc"));
    EXPECT_EQ(config.getDataDir(), QStringLiteral("/opt/kovo/var"));
    EXPECT_EQ(config.getUserWebserverPort(), 9083);
}

TEST_F(KMGlobalConfigTest, AbsentDirectivesKeepTheirValuesButTheUserPortFallsBack)
{
    KMGlobalConfig& config = KMGlobalConfig::get();
    writeGui("kovo_gui.defaultPort=10091\n");
    config.loadConfiguration(writeOther("kovo.install_dir=" + QFile::encodeName(_install.root())
                                        + "\nkovo.webapi_key=first\nkovo.user_webserver_port=9000\n"));
    ASSERT_EQ(config.getUserWebserverPort(), 9000);
    ASSERT_EQ(config.getUiWebserverPort(), 10091);

    // No install directory: the GUI file is not read even though it exists.
    writeGui("kovo_gui.defaultPort=20000\n");
    config.loadConfiguration(writeOther("kovo.data_dir=/srv/data\n"));
    EXPECT_EQ(config.getUserWebserverPort(), 10083);
    EXPECT_EQ(config.getUiWebserverPort(), 10091);
    EXPECT_EQ(config.getWebapiKey(), QStringLiteral("first"));
    EXPECT_EQ(config.getDataDir(), QStringLiteral("/srv/data"));

    // A missing file is no error either.
    config.setUserWebserverPort(1);
    config.loadConfiguration(QFile::encodeName(_install.path(QStringLiteral("etc/missing.ini"))));
    EXPECT_EQ(config.getUserWebserverPort(), 10083);
    EXPECT_EQ(config.getWebapiKey(), QStringLiteral("first"));
}

TEST_F(KMGlobalConfigTest, GuiPortFallsBackWhenNotANumberOrAbsent)
{
    KMGlobalConfig& config = KMGlobalConfig::get();
    const QByteArray file = writeOther("kovo.install_dir=\"" + QFile::encodeName(_install.root()) + "\"\n");
    for (const QByteArray& gui : {QByteArray("kovo_gui.defaultPort=ten\n"), QByteArray("other=1\n")}) {
        config.setUiWebserverPort(5);
        writeGui(gui);
        config.loadConfiguration(file);
        EXPECT_EQ(config.getUiWebserverPort(), 10081) << gui.constData();
    }
    config.setUiWebserverPort(5);
    QFile::remove(_install.path(QStringLiteral("gui/config/ks_ui.ini")));
    config.loadConfiguration(file);
    EXPECT_EQ(config.getUiWebserverPort(), 10081);
}

TEST_F(KMGlobalConfigTest, AUserWebserverPortThatIsNotANumberGivesTheDefault)
{
    KMGlobalConfig& config = KMGlobalConfig::get();
    config.loadConfiguration(writeOther("kovo.user_webserver_port=eighty\n"));
    EXPECT_EQ(config.getUserWebserverPort(), 10083);
}

} // namespace
