/*
 * Queries and changes IIS by running appcmd and reading what it prints. Site details come from the
 * XML listing, which listSites() fetches and sitesOf() turns into nodes; application pools and
 * running states are picked out of plain text lines. Commands run through KGlobals::execute() turn
 * a failure into a fallback result, such as an empty list. Those run through runDirect() throw
 * KException instead, which covers the calls that alter IIS and also the two application pool
 * lookups.
 */
#include "NCAIISHandler.h"

#include "KException.h"
#include "KGlobals.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtXml/QDomDocument>

namespace
{
const int kListingSeconds = 10;
const int kDirectMsecs = 30000;

QString appcmdPath()
{
    // Taken from the environment when a handler is constructed; later changes to WINDIR do not
    // affect that handler.
    return QStringLiteral("%1\\system32\\inetsrv\\appcmd.exe").arg(QString::fromLocal8Bit(qgetenv("WINDIR")));
}

/// The site elements of a listing: appcmd prints one element per site.
QDomNodeList sitesOf(const QByteArray& listing, QDomDocument& document)
{
    // XML allows a single root element, so the listing is wrapped in one before parsing. The
    // caller supplies the document so that it outlives the returned node list, which refers to its
    // nodes.
    document.setContent(QByteArray("<sites>") + listing + QByteArray("</sites>"));
    return document.documentElement().childNodes();
}

QString nameOf(const QDomNode& site)
{
    // Nodes that are not elements get an empty name.
    return site.isElement() ? site.toElement().attribute(QStringLiteral("name")) : QString();
}

QDomNode findSite(const QDomNodeList& sites, const QString& name)
{
    // The comparison is exact and case counts; no match gives a null node, which callers test with
    // isNull().
    for (int i = 0; i < sites.size(); ++i)
        if (nameOf(sites.at(i)) == name)
            return sites.at(i);
    return QDomNode();
}

QStringList linesOf(const QByteArray& output)
{
    // With CR LF output each line keeps its carriage return; the patterns applied to these lines
    // allow for text after the captured part.
    return QString::fromUtf8(output).split(QLatin1Char('\n'));
}
} // namespace

NCAIISHandler::NCAIISHandler(const QString& installDir, KDebug::StreamId log)
    : _info(installDir, QString()), _log(log), _appcmd(appcmdPath())
{
}

NCAIISHandler::NCAIISHandler(const KovoServerInfo& info, KDebug::StreamId log)
    : _info(info), _log(log), _appcmd(appcmdPath())
{
}

NCAIISHandler::~NCAIISHandler() = default;

int NCAIISHandler::listSites(QByteArray& out, QByteArray& err)
{
    return KGlobals::execute(QStringLiteral("%1 list sites /config").arg(_appcmd), out, err, _log, kListingSeconds);
}

QByteArray NCAIISHandler::runDirect(const QStringList& args)
{
    // The arguments go to the program as a list, so names with blanks need no quoting. Starting,
    // finishing and the wait after a kill each have their own limit of 30 seconds, so a call can
    // block for about 90.
    QProcess process;
    process.start(_appcmd, args, QIODevice::ReadWrite);
    if (!process.waitForStarted(kDirectMsecs))
        throw KException(process.errorString());
    const bool finished = process.waitForFinished(kDirectMsecs);
    const QByteArray out = process.readAllStandardOutput();
    if (!finished) {
        // The second wait lets the killed process end before the QProcess object is destroyed.
        process.kill();
        process.waitForFinished(kDirectMsecs);
        throw KException(QString::fromUtf8(out));
    }
    // What appcmd printed on standard output becomes the exception's message.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw KException(QString::fromUtf8(out));
    return out;
}

QString NCAIISHandler::getSiteConfigXml(const QString& siteName)
{
    QByteArray out;
    QByteArray err;
    // An empty result stands both for a failed listing and for an unknown site; only the log tells
    // them apart.
    if (listSites(out, err) != 0) {
        KDebug::create(_log, KDebug::KWARNING) << "Cannot detect IIS vhosts:" << err;
        return QString();
    }
    KDebug::create(_log, KDebug::KDBG2) << "getSiteConfigXml:" << out;
    QDomDocument document;
    const QDomNode site = findSite(sitesOf(out, document), siteName);
    if (site.isNull())
        return QString();
    // The site element alone, as its own document.
    QDomDocument alone;
    // The node belongs to the listing's document, so a deep copy is imported before it can be
    // appended to another one.
    alone.appendChild(alone.importNode(site, true));
    return alone.toString(4);
}

bool NCAIISHandler::siteExists(const QString& siteName)
{
    QByteArray out;
    QByteArray err;
    if (listSites(out, err) != 0) {
        KDebug::create(_log, KDebug::KWARNING) << "Cannot detect IIS vhosts:" << err;
        // A site that cannot be checked counts as existing.
        return true;
    }
    KDebug::create(_log, KDebug::KDBG2) << out;
    QDomDocument document;
    return !findSite(sitesOf(out, document), siteName).isNull();
}

bool NCAIISHandler::appExists(const QString& appPath, const QString& siteName)
{
    // The path must bring its leading slash: "Default Web Site" and "/shop" make "Default Web
    // Site/shop", the form in which appcmd names applications.
    const QString identifier = siteName + appPath;
    QByteArray out;
    QByteArray err;
    KGlobals::execute(_appcmd, {QStringLiteral("list"), QStringLiteral("app"), identifier}, out, err, _log,
                      kListingSeconds);
    // The printed text decides here; the exit code is not looked at.
    return out.contains(identifier.toUtf8());
}

bool NCAIISHandler::appExists(const QString& appIdentifier)
{
    QByteArray out;
    QByteArray err;
    // This overload goes by the exit code alone, so any result other than 0 means the application
    // does not exist.
    return KGlobals::execute(_appcmd, {QStringLiteral("list"), QStringLiteral("app"), appIdentifier}, out, err, _log,
                             kListingSeconds)
           == 0;
}

bool NCAIISHandler::isWebsiteStarted(const QString& siteName)
{
    QByteArray out;
    QByteArray err;
    // A failed listing counts as not started, whereas siteExists() answers true in that case.
    if (KGlobals::execute(QStringLiteral("%1 list sites").arg(_appcmd), out, err, _log, kListingSeconds) != 0)
        return false;
    // The closing quote belongs to the search text, so asking for "Shop" does not match a line for
    // "Shop2".
    const QString site = QStringLiteral("SITE \"%1\"").arg(siteName);
    for (const QString& line : linesOf(out))
        if (line.contains(site) && line.contains(QLatin1String("state:Started")))
            return true;
    return false;
}

QStringList NCAIISHandler::getAppPoolCmd(const QString& poolName, AppPoolCmd cmd) const
{
    // Only builds the command, for the caller to run: program, verb, "apppool" and the pool's
    // name, in that order.
    QStringList command{_appcmd};
    switch (cmd) {
    case POOL_STOP:
        command << QStringLiteral("stop");
        break;
    case POOL_START:
        command << QStringLiteral("start");
        break;
    case POOL_RECYCLE:
        command << QStringLiteral("recycle");
        break;
    }
    command << QStringLiteral("apppool") << poolName;
    return command;
}

NCAVhost::List NCAIISHandler::detectIISVhosts()
{
    QByteArray out;
    QByteArray err;
    if (listSites(out, err) != 0) {
        KDebug::create(_log, KDebug::KWARNING) << "Cannot detect IIS vhosts:" << err;
        return NCAVhost::List();
    }
    KDebug::create(_log, KDebug::KDBG3) << "detectIISVhosts:" << out;

    // Both directories are made absolute because the sites' physical paths are compared with them
    // as string prefixes below.
    const QString root = QFileInfo(_info.getRoot()).absoluteFilePath();
    const QString apps = QFileInfo(_info.getApps()).absoluteFilePath();
    // Keyed by name, so a site can be taken out again once its applications are known; a later
    // site of the same name replaces the earlier one.
    QMap<QString, QSharedPointer<NCAVhost>> byName;
    QDomDocument document;
    const QDomNodeList sites = sitesOf(out, document);
    for (int i = 0; i < sites.size(); ++i) {
        const QDomNode site = sites.at(i);
        QSharedPointer<NCAVhost> vhost(new NCAVhost(_log, NCAVhost::VHOST_TYPE_IIS));
        vhost->NAME = nameOf(site);
        // The time of detection, not the time the site was made in IIS.
        vhost->CREATED_AT = QDateTime::currentSecsSinceEpoch();
        vhost->LAST_UPDATED = vhost->CREATED_AT;
        vhost->IS_DEFAULT = vhost->NAME == QLatin1String("Default Web Site");

        const QDomElement firstBinding =
            site.firstChildElement(QStringLiteral("bindings")).firstChildElement(QStringLiteral("binding"));
        // Without a bindings element the first binding is null and the loop does not run; the site
        // is still recorded, with no bindings.
        for (QDomElement element = firstBinding; !element.isNull(); element = element.nextSiblingElement()) {
            const QString protocol = element.attribute(QStringLiteral("protocol"));
            if (protocol != QLatin1String("http") && protocol != QLatin1String("https")) {
                KDebug::create(_log, KDebug::KDBG2)
                    << "Discarding non http website binding" << vhost->NAME << ":" << protocol;
                continue;
            }
            // The value has the form address:port:host, so "*:8080:shop" gives "*", 8080 and
            // "shop". Fields that are missing read as empty, and the port then becomes 0.
            const QStringList fields = element.attribute(QStringLiteral("bindingInformation")).split(QLatin1Char(':'));
            NCAVhost::Binding binding;
            binding.IS_SSL = protocol.contains(QLatin1String("https"), Qt::CaseInsensitive);
            binding.ADDRESS = fields.value(0);
            binding.PORT = fields.value(1).toInt();
            binding.HOSTNAME = fields.value(2);
            vhost->bindings.append(binding);
            vhost->sortBindings();
        }
        // Must come before the application loop, which may remove the entry again.
        byName.insert(vhost->NAME, vhost);

        for (QDomElement app = site.firstChildElement(QStringLiteral("application")); !app.isNull();
             app = app.nextSiblingElement()) {
            vhost->APPLICATION_POOL = app.attribute(QStringLiteral("applicationPool"), QStringLiteral("DefaultAppPool"));
            const QString path = app.attribute(QStringLiteral("path"));
            const QString physicalPath =
                app.firstChildElement(QStringLiteral("virtualDirectory")).attribute(QStringLiteral("physicalPath"));
            // The application at "/" supplies the site's document root; applications at other
            // paths do not change it.
            if (path == QLatin1String("/"))
                vhost->setDocumentRoot(physicalPath);
            const QString absolute = QFileInfo(physicalPath).absoluteFilePath();
            // With the root at C:/kovo and the applications in C:/kovo/apps, a path of D:/www is
            // OWNER_MANAGED, C:/kovo/apps/shop is OWNER_KOVO, and C:/kovo/gui drops the site.
            if (!absolute.startsWith(root)) {
                vhost->OWNER = NCAVhost::OWNER_MANAGED;
            } else if (absolute.startsWith(apps)) {
                vhost->OWNER = NCAVhost::OWNER_KOVO;
            } else {
                // The product's own sites are never reported.
                byName.remove(vhost->NAME);
                break;
            }
        }
    }
    NCAVhost::List result;
    // The map iterates in key order, so the result is sorted by site name.
    for (const QSharedPointer<NCAVhost>& vhost : byName)
        result.push_back(vhost);
    return result;
}

void NCAIISHandler::createWebSite(const QString& name, const QString& physicalPath, const QString& protocol,
                                  const QString& host, int port)
{
    // The two-argument form of arg() fills both places in one pass, so a %1 inside a name or path
    // is not replaced in turn. The port is made a string to use that same form.
    runDirect({QStringLiteral("ADD"), QStringLiteral("SITE"), QStringLiteral("/%1:%2").arg(QStringLiteral("name"), name),
               QStringLiteral("/%1:%2").arg(QStringLiteral("bindings"),
                                            QStringLiteral("%1://%2:%3").arg(protocol, host, QString::number(port))),
               QStringLiteral("/%1:%2").arg(QStringLiteral("physicalPath"), QDir::toNativeSeparators(physicalPath))});
}

void NCAIISHandler::deleteWebSite(const QString& siteName)
{
    KDebug::create(_log, KDebug::KDBG1) << "NCAIISHandler::deleteWebSite: Deleting site" << siteName;
    runDirect({QStringLiteral("DELETE"), QStringLiteral("SITE"), siteName});
}

void NCAIISHandler::modifyWebSiteDocroot(const QString& siteName, const QString& newPath)
{
    KDebug::create(_log, KDebug::KDBG1) << "NCAIISHandler::modifyWebSiteDocroot: site" << siteName << "to" << newPath;
    // Addresses only the root virtual directory of the site's root application; other applications
    // of the site keep their paths.
    runDirect({QStringLiteral("SET"), QStringLiteral("SITE"), QStringLiteral("/%1:%2").arg(QStringLiteral("site.name"), siteName),
               QStringLiteral("/%1:%2").arg(QStringLiteral("application[path='/'].virtualDirectory[path='/'].physicalPath"),
                                            QDir::toNativeSeparators(newPath))});
}

QStringList NCAIISHandler::getAppPools()
{
    KDebug::create(_log, KDebug::KDBG1) << "NCAIISHandler::getAppPools:";
    // The name is what stands between the quotes: a line starting with APPPOOL "DefaultAppPool"
    // yields DefaultAppPool. Lines of another form, such as the empty one after the last newline,
    // are skipped.
    static const QRegularExpression pool(QStringLiteral("^APPPOOL \"(.*)\".*$"));
    QStringList pools;
    for (const QString& line : linesOf(runDirect({QStringLiteral("list"), QStringLiteral("apppool")}))) {
        const QRegularExpressionMatch match = pool.match(line);
        if (match.hasMatch())
            pools << match.captured(1);
    }
    return pools;
}

QString NCAIISHandler::getAppPoolForApp(const QString& siteName, const QString& appPath)
{
    KDebug::create(_log, KDebug::KDBG3) << "NCAIISHandler::getAppPoolForApp:";
    static const QRegularExpression app(QStringLiteral("APP \"(.*)\" \\(applicationPool:(.*)\\)"));
    const QString identifier = siteName + appPath;
    // Lists all applications and compares the whole identifier, so the site's root application is
    // found only with "/" as the path. No match gives an empty string, while a failed command
    // throws.
    for (const QString& line : linesOf(runDirect({QStringLiteral("list"), QStringLiteral("app")}))) {
        const QRegularExpressionMatch match = app.match(line);
        if (match.hasMatch() && match.captured(1) == identifier)
            return match.captured(2);
    }
    return QString();
}

void NCAIISHandler::restartAppPool(const QString& poolName)
{
    KDebug::create(_log, KDebug::KDBG1) << "NCAIISHandler::restartAppPool:" << poolName;
    // Recycles the pool instead of stopping and starting it.
    runDirect({QStringLiteral("recycle"), QStringLiteral("apppool"), poolName});
}

void NCAIISHandler::restartAppPools()
{
    KDebug::create(_log, KDebug::KDBG1) << "NCAIISHandler::restartAppPools:";
    // An exception from one pool ends the loop, so the pools listed after it are not recycled.
    for (const QString& pool : getAppPools())
        restartAppPool(pool);
}
