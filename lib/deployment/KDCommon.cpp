#include "KDCommon.h"

#include "KDbConnection.h"
#include "KDeplAppStatus.h"
#include "KMMapAllocator.h"
#include "KovoDB.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtCore/QUrl>

// Constant-initialised to standard error, valid before any initialiser runs.
KDebug::StreamId KD_LOG;

const QString KD_DEFAULT_SERVER = QStringLiteral("<default-server>");
const QString KD_DEFAULT_SERVER_URL_HOST = QStringLiteral("default-server.invalid");

namespace
{
const int kRemoveAttempts = 10;

enum COMPARE_RES { LEFT_BIGGER = -1, SIDES_EQUAL = 0, RIGHT_BIGGER = 1 };

COMPARE_RES versionPartCompare(const QString& left, const QString& right)
{
    if (left == right)
        return SIDES_EQUAL;
    // A part that is not a number counts as 0.
    return left.toLongLong() < right.toLongLong() ? RIGHT_BIGGER : LEFT_BIGGER;
}

QString commandLine(const QString& program, const QStringList& arguments)
{
    return program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
}

QString errorText(const QByteArray& standardError)
{
    // One log line, however many lines the program wrote.
    return QString::fromLocal8Bit(standardError).simplified();
}
} // namespace

KDbConnectionPtr getNCADbConnection(KDbConnectionPtr deploymentConnection, const QString& installDir,
                                    const QString& connectionName)
{
    if (deploymentConnection && !deploymentConnection->isSQlite())
        return deploymentConnection;
    // QtSql names are process-wide: a name per thread and call keeps a
    // second opening from replacing a connection still in use.
    static QAtomicInt calls;
    const QString name = QStringLiteral("%1_%2_%3")
                             .arg(connectionName, QString::number(quintptr(QThread::currentThreadId())),
                                  QString::number(calls.fetchAndAddOrdered(1)));
    QSqlDatabase db = KovoDB::get(KovoDB::NCA, name, installDir);
    return KDbConnectionPtr(new KDbConnection(db), true);
}

bool kdHostIsDefault(const QString& host)
{
    return host.isEmpty() || host == KD_DEFAULT_SERVER || host == KD_DEFAULT_SERVER_URL_HOST;
}

namespace
{
const QString kWildcardLabel = QStringLiteral("__kovo_wildcard__");
} // namespace

QString kdHostForUrl(const QString& name)
{
    return QString(name).replace(QLatin1Char('*'), kWildcardLabel);
}

QString kdUrlHost(const QUrl& url)
{
    return url.host(QUrl::FullyDecoded).replace(kWildcardLabel, QStringLiteral("*"));
}

QString kdParsableUrl(const QString& url)
{
    const int scheme = url.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return url;
    const int start = scheme + 3;
    int end = start;
    while (end < url.size() && !QStringLiteral("/:?#").contains(url.at(end)))
        ++end;
    const QString host = url.mid(start, end - start);
    if (!host.contains(QLatin1Char('*')))
        return url;
    return QString(url).replace(start, end - start, kdHostForUrl(host));
}

QString kdVhostNameProblem(const QString& name)
{
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("it names no folder");
    static const QString special = QStringLiteral("/\\\"';{}<>#$%`");
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0) ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return QStringLiteral("it holds a line end or another control character");
        if (c.isSpace())
            return QStringLiteral("it holds a blank");
        if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return QStringLiteral("it holds a path separator");
        if (special.contains(c))
            return QStringLiteral("it holds '%1'").arg(c);
    }
    return QString();
}

int kdSystemExec(const QString& program, const QStringList& arguments, QByteArray* standardError)
{
    kDebug2(KD_LOG) << "Executing:" << commandLine(program, arguments);
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments, QIODevice::ReadOnly);
    int status = -1;
    QByteArray error;
    if (process.waitForStarted(-1) && process.waitForFinished(-1)) {
        error = process.readAllStandardError();
        if (process.exitStatus() == QProcess::NormalExit)
            status = process.exitCode();
    } else {
        error = process.errorString().toLocal8Bit();
    }
    // The child's own standard error: errno after a child says nothing of it.
    kDebug3(KD_LOG) << "execution stderr:" << errorText(error);
    if (standardError)
        *standardError = error;
    return status;
}

bool kdMoveDir(const QString& source, const QString& target)
{
    QByteArray error;
    // "--": a path that begins with "-" is never taken for an option.
    const int status = kdSystemExec(QStringLiteral("mv"), {QStringLiteral("--"), source, target}, &error);
    if (status == 0)
        return true;
    kDebugError(KD_LOG) << "kdMoveDir" << source << "to" << target << ":" << status << errorText(error);
    return false;
}

bool kdRemoveDir(QString path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        kDebug2(KD_LOG) << path << "doesn't exists - no need to remove";
        return true;
    }
    const QStringList arguments{QStringLiteral("-rf"), QStringLiteral("--"), path};
    const QString command = commandLine(QStringLiteral("rm"), arguments);
    int status = 0;
    QByteArray error;
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        status = kdSystemExec(QStringLiteral("rm"), arguments, &error);
        if (!QFileInfo(path).isDir())
            return true;
        QThread::sleep(1);
    }
    if (status == 0)
        kDebugError(KD_LOG) << QStringLiteral("Could not remove directory %1. %2").arg(path, errorText(error));
    else
        kDebugError(KD_LOG) << QStringLiteral("Failed executing %1. Code %2 %3")
                                   .arg(command, QString::number(status), errorText(error));
    return false;
}

void kdUpdateAppListChanged(KDebug::StreamId log)
{
    KLOG(log, KDebug::KDBG2) << "Apps List Changed Update";
    KMMapAllocator segment;
    qint64* stamp = nullptr;
    if (segment.attach("CollectorUptimeSHM"))
        stamp = static_cast<qint64*>(segment.offsetToPtr(0, sizeof(qint64)));
    if (!stamp) {
        KLOG(log, KDebug::KDBG1) << "kdUpdateAppListChanged:" << segment.errorString();
        return;
    }
    *stamp = QDateTime::currentSecsSinceEpoch();
    KLOG(log, KDebug::KDBG2) << "successfully reset the monitor uptime";
}

QString kdGetSymLinkForAppStatus(const KDeplAppStatus& status)
{
    QDir dir(status.install_path);
    dir.cdUp();
    return dir.absolutePath() + QStringLiteral("/active");
}

bool kdVersionCompare(const QString& first, const QString& second)
{
    if (first == second)
        return false;
    QStringList left = first.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    QStringList right = second.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    while (left.size() < right.size())
        left << QStringLiteral("0");
    while (right.size() < left.size())
        right << QStringLiteral("0");
    for (int i = 0; i < left.size(); ++i) {
        const COMPARE_RES result = versionPartCompare(left.at(i), right.at(i));
        if (result != SIDES_EQUAL)
            return result == RIGHT_BIGGER;
    }
    return false;
}
