#include "NCAMonitorRulesFile.h"

#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCALog.h"
#include "NCAMonitorRule.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

QString NCAMonitorRulesFile::path(const QString& confDir)
{
    return confDir + QDir::separator() + QStringLiteral("monitor_rules.json");
}

QByteArray NCAMonitorRulesFile::build(KDbConnectionPtr conn)
{
    KJSONRoot document(KJSONElement::Array);
    KJSONElement applications = document.toElement();
    const QList<int> appIds = NCAMonitorRule::getApps(conn);
    const QList<NCAMonitorRule> globalRules = NCAMonitorRule::loadRulesByAppId(conn, -1);
    for (const int appId : appIds) {
        // An application's own rules replace the global rules they name as parent.
        const QList<NCAMonitorRule> rules =
            appId == -1 ? globalRules
                        : NCAMonitorRule::mergeRules(globalRules, NCAMonitorRule::loadRulesByAppId(conn, appId));
        KJSONElement application = KJSONElement::createObject(QString());
        application.append(QStringLiteral("app-id"), appId);
        KJSONElement ruleObjects = KJSONElement::createArray(QStringLiteral("rules"));
        for (const NCAMonitorRule& rule : rules)
            rule.toJSON(ruleObjects);
        application.append(ruleObjects);
        applications.arrayAppend(application);
    }
    return applications.format(true).toUtf8();
}

bool NCAMonitorRulesFile::write(KDbConnectionPtr conn, const QString& confDir)
{
    kDebug1(NCA_LOG) << "Exporting monitor rules ...";
    const QByteArray content = build(conn);
    const QString target = path(confDir);
    const QString tmp = target + QStringLiteral(".tmp");

    QFile file(tmp);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        kDebugError(NCA_LOG) << "Failed to write monitor rules file:" << tmp << "." << file.errorString();
        return false;
    }
    // A short write or a full disk must not put a cut file in place of the rules.
    const bool written = file.write(content) == content.size() && file.flush() && ::fsync(file.handle()) == 0;
    const QString writeError = written ? QString() : file.errorString();
    file.close();
    if (!written) {
        kDebugError(NCA_LOG) << "Failed to write monitor rules file:" << tmp << "." << writeError;
        QFile::remove(tmp);
        return false;
    }
    kDebug1(NCA_LOG) << "Monitor rules were exported to file:" << tmp;

    // The rename replaces the old file in one step; when it fails the old file stays.
    if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target).constData()) != 0) {
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        kDebugError(NCA_LOG) << "NCATask::doExportMonitorRules: cannot rename" << tmp << "to" << target << error;
        return false;
    }
    return true;
}
