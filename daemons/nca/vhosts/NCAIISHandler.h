#ifndef NCAIISHANDLER_H
#define NCAIISHANDLER_H

#include "KDebug.h"
#include "KovoServerInfo.h"
#include "NCAVhost.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

/// IIS sites through IIS's command-line tool appcmd.exe: the sites as
/// virtual-host records, site and application checks, site changes and
/// application pools. Nothing is cached; every operation runs appcmd again.
class NCAIISHandler
{
public:
    enum AppPoolCmd
    {
        POOL_STOP = 0,
        POOL_START = 1,
        POOL_RECYCLE = 2
    };

    NCAIISHandler(const QString& installDir, KDebug::StreamId log);
    NCAIISHandler(const KovoServerInfo& info, KDebug::StreamId log);
    ~NCAIISHandler();

    QString getSiteConfigXml(const QString& siteName);
    bool siteExists(const QString& siteName);
    bool appExists(const QString& appPath, const QString& siteName);
    bool appExists(const QString& appIdentifier);
    bool isWebsiteStarted(const QString& siteName);
    /// appcmd's path followed by the arguments of one pool command, not run.
    QStringList getAppPoolCmd(const QString& poolName, AppPoolCmd cmd) const;
    NCAVhost::List detectIISVhosts();
    void createWebSite(const QString& name, const QString& physicalPath, const QString& protocol,
                       const QString& host, int port);
    void deleteWebSite(const QString& siteName);
    void modifyWebSiteDocroot(const QString& siteName, const QString& newPath);
    QStringList getAppPools();
    QString getAppPoolForApp(const QString& siteName, const QString& appPath);
    void restartAppPool(const QString& poolName);
    void restartAppPools();

    const QString& appcmd() const { return _appcmd; }

private:
    /// "list sites /config": the exit code and the output.
    int listSites(QByteArray& out, QByteArray& err);
    /// A run with its arguments apart, 30 s to start and 30 s to end; its
    /// standard output.
    QByteArray runDirect(const QStringList& args);

    KovoServerInfo _info;
    KDebug::StreamId _log;
    QString _appcmd;
};

#endif // NCAIISHANDLER_H
