#ifndef KDCOMMON_H
#define KDCOMMON_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

class KDeplAppStatus;
class QUrl;

/// The log stream of the deployment-model and virtual-host code: standard
/// error until the daemon's configuration points it at the daemon's log.
extern KDebug::StreamId KD_LOG;

/// The host text that stands for the web server's default virtual host.
extern const QString KD_DEFAULT_SERVER;

/// Bytes of a name or word read as UTF-8 up to the first zero byte.
inline QString kdUtf8UpToNul(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

/// An empty text for a null one: Qt binds a null text as SQL NULL, which a
/// NOT NULL text column refuses.
inline QString kdNotNull(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

/// A handle that reaches the node agent's tables beside the deployment
/// connection: the same handle in a cluster (one MySQL schema); on a single
/// server a connection to nca.db under a QtSql name of its own (the given
/// name, the thread and a counter), removed with the handle's last copy.
KDbConnectionPtr getNCADbConnection(KDbConnectionPtr deploymentConnection, const QString& installDir,
                                    const QString& connectionName);

/// The default server's host inside a QUrl, which refuses "<default-server>":
/// a name of the reserved top-level domain "invalid", which no real host has.
extern const QString KD_DEFAULT_SERVER_URL_HOST;

/// Whether a host names the default server: empty, exactly "<default-server>",
/// or its stand-in inside a QUrl.
bool kdHostIsDefault(const QString& host);

/// A vhost's name as the host of a QUrl, which refuses "*": each star of a
/// wildcard name ("*.example.com", as the web servers allow) stands as a
/// label no real host name has (it holds underscores). kdUrlHost gives the
/// raw name back, which names the vhost's folder and configuration.
QString kdHostForUrl(const QString& name);
QString kdUrlHost(const QUrl& url);
/// A URL's text with the stars of its host so replaced, for QUrl to parse.
QString kdParsableUrl(const QString& url);

/// Why `name` cannot name a vhost's folder or stand in a line of the web
/// server's configuration (a line end or other control character, a blank,
/// a path separator, a quote or a character the configurations give a
/// meaning; "." and ".."); empty when it can.
QString kdVhostNameProblem(const QString& name);

/// Runs a program with separate arguments, no shell, and waits for its end.
/// 0 when it exited with status 0; the captured standard error goes to
/// `standardError` when given.
int kdSystemExec(const QString& program, const QStringList& arguments, QByteArray* standardError = nullptr);

/// Moves a directory with the program "mv"; true exactly when it exited
/// with status 0, else logs its status and standard error.
bool kdMoveDir(const QString& source, const QString& target);

/// Removes a tree with the program "rm" (recursive, forced; a link is
/// removed as a link), up to 10 attempts a second apart. True when no
/// directory is left at the path.
bool kdRemoveDir(QString path);

/// Writes the current time into the up-time stamp of the segment
/// "CollectorUptimeSHM", which the monitor event daemon creates; without
/// the segment only a line is logged, and no segment is made.
void kdUpdateAppListChanged(KDebug::StreamId log);

/// The application's `active` link: beside the install path's directory.
QString kdGetSymLinkForAppStatus(const KDeplAppStatus& status);

/// Whether the first version is lower than the second, part by part.
bool kdVersionCompare(const QString& first, const QString& second);

#endif // KDCOMMON_H
