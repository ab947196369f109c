// Every reader of the web server's user (kovo.httpd_uid of the global
// directives file) against one table of files: the extensions' reader, the
// job daemon's registry and the installation information. No check of a
// daemon's user reads it (the daemons' users are declared in
// etc/kovo_daemon_users.conf). The job daemon's registry ends lines at LF (CR
// LF taken as LF) and the installation information takes the first value of
// a name, as their own readers always have.
#include "HostScript.h"
#include "KApplicationParametersRegistry.h"
#include "KovoServerInfo.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <sys/stat.h>

namespace
{
/// A reader's answer: the user's id, or 0 when it names no one.
using Uid = qint64;

Uid ofExtensions(const TestInstallation& install)
{
    const TestKovoHost::Result r = TestKovoHost::run(
        QJsonArray{QJsonObject{{"script", QJsonArray{HostScript::call("stdext_getters")}}}},
        {"-z", KOVO_STDEXT_TEST_EXT, "-d", "kovo.conf_dir=" + install.path(QStringLiteral("etc"))});
    if (r.exitCode != 0)
        return -1;
    const QJsonArray values = r.returnsOf("stdext_getters", 0);
    const qint64 uid = values.isEmpty() ? -1 : qint64(values.first().toObject().value("httpd_uid").toDouble(-1));
    // Unsigned: an absent name reads as the largest uid.
    return uid == 4294967295LL ? 0 : uid;
}

/// As the job daemon reads it: the registry of the global directives, whose
/// value counts when the file gives the name.
Uid ofJobDaemon(const TestInstallation& install)
{
    const KApplicationParametersRegistry globals(
        KApplicationParametersRegistry::GlobalDirectives(),
        QString::fromUtf8(KovoServerInfo::readDescriptor(install.path(QStringLiteral("etc")),
                                                         QStringLiteral("KovoGlobalDirectives.xml"))),
        install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")));
    for (const auto& pair : globals.getValuesList()) {
        if (pair.first == "httpd_uid") {
            int value = 0;
            globals.getValue(QStringLiteral("httpd_uid"), value);
            return value;
        }
    }
    return 0;
}

Uid ofServerInfo(const TestInstallation& install)
{
    return KovoServerInfo(install.root(), QString()).getHttpdUid();
}
} // namespace

TEST(DaemonUsersReading, EveryReaderOfTheWebServersUserReadsTheTableOfFiles)
{
    const struct
    {
        const char* what;
        QByteArray text;
        Uid extensions;
        Uid jobDaemon;
        Uid serverInfo;
    } files[] = {
        {"one value", "kovo.httpd_uid=33\n", 33, 33, 33},
        {"a name given twice", "kovo.httpd_uid=33\nkovo.httpd_uid=44\n", 44, 44, 33},
        {"lines ended by CR alone", "kovo.node_id=1\rkovo.httpd_uid=33\rkovo.httpd_gid=33\r", 33, 0, 0},
        {"lines ended by CR LF", "kovo.node_id=1\r\nkovo.httpd_uid=33\r\nkovo.httpd_uid=44\r\n", 44, 44, 33},
        {"a first value the engine's parser refuses", "kovo.httpd_uid=33(\nkovo.httpd_uid=44\n", 44, 44, 0},
        {"a quoted value with a comment", "kovo.httpd_uid = \"44\" ; the web server\n", 44, 44, 44},
        {"a last value whose quote is not closed", "kovo.httpd_uid=44\nkovo.httpd_uid=\"33\n", 44, 44, 44},
        {"a last value that is no number", "kovo.httpd_uid=44\nkovo.httpd_uid=www-data\n", 0, 0, 44},
        {"a comment that names a user", "; kovo.httpd_uid=33\nkovo.httpd_uid=44\n", 44, 44, 44},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.what);
        TestInstallation install;
        ASSERT_TRUE(install.isValid());
        install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), file.text);
        EXPECT_EQ(ofExtensions(install), file.extensions);
        EXPECT_EQ(ofJobDaemon(install), file.jobDaemon);
        EXPECT_EQ(ofServerInfo(install), file.serverInfo);
    }
}
