#ifndef APDCONFIGFIXTURE_H
#define APDCONFIGFIXTURE_H

#include "../../lib/deployment/DeploymentLogTest.h"
#include "KDConfig.h"
#include "TestInstallation.h"

/// A fresh installation with the deployment daemon's configuration loaded
/// from it, and the daemon's log stream captured for the test.
class ApdConfigFixture : public DeploymentLogTest
{
protected:
    void SetUp() override
    {
        DeploymentLogTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(install.isValid());
    }

    /// The configuration with these lines in apd.ini and appended to the
    /// global directives.
    KDConfig loadConfig(const QByteArray& daemonIni = QByteArray(), const QByteArray& globals = QByteArray())
    {
        install.writeFile(QStringLiteral("etc/apd.ini"), daemonIni);
        if (!globals.isEmpty())
            install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                              install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")) + "\n" + globals + "\n");
        KDConfig config(install.path(QStringLiteral("etc/apd.ini")));
        config.loadINISettings();
        KD_LOG = log.id(); // the first load points the stream at apd.log
        return config;
    }

    TestInstallation install;
};

#endif // APDCONFIGFIXTURE_H
