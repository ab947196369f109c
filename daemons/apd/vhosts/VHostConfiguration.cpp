/*
 * Turns a URL and its aliases into web-server include files, and removes them again. The
 * constructor derives names from the URL alone; setConfig must follow before merge or remove,
 * because it supplies the directories and the virtual-host file name. merge checks the values,
 * writes the host's file where the flavour calls for it, then fills one template per alias file.
 * remove deletes an alias file and, after the last one of a named host, the host's file and its
 * empty directories. The detected default port is shared by all writers of a flavour in the
 * process.
 */
#include "VHostConfiguration.h"

#include "ApacheVHostConfiguration.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KException.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

// Indexed by the Errors values, so the order here must match that enum.
const char* const VHostConfiguration::errorStrings[] = {"Success", "File name is empty", "File exists"};

// Indexed by Flavour; a further flavour needs a further element. Atomic because writers in
// different threads may share it.
std::atomic<int> VHostConfiguration::s_defaultPort[3] = {{0}, {0}, {0}};

namespace
{
const QString kDefaultVhostPattern = QStringLiteral("kovo-default-vhost-*.conf");

/// Removes `dir` and then its parents while they are empty, never `stop` or above it.
void removeEmptyUpTo(const QString& dir, const QString& stop)
{
    // Both paths are cleaned so that they compare as text, and the added "/" keeps "/v2" from
    // counting as inside "/v". rmdir refuses a directory with content, which ends the climb. With
    // dir "/v/http/shop/80" and stop "/v", it removes "80", "shop" and "http" as long as each is
    // empty, and stops at "/v".
    const QString limit = QDir::cleanPath(stop);
    QString current = QDir::cleanPath(dir);
    while (current != limit && current.startsWith(limit + QLatin1Char('/')) && QDir().rmdir(current))
        current = QFileInfo(current).absolutePath();
}
} // namespace

VHostConfiguration::VHostConfiguration(const QUrl& url) : VHostConfiguration(url, BASE) {}

// Each value is computed from the URL and not from another member, so the declaration order of the
// members does not matter here. The directories stay empty until setConfig.
VHostConfiguration::VHostConfiguration(const QUrl& url, Flavour flavour)
    : m_port(url.port(80)), m_subDir(url2SubDir(url)), m_host(kdUrlHost(url)),
      m_name(url2Name(url)), m_error(SUCCESS), m_flavour(flavour)
{
}

VHostConfiguration::~VHostConfiguration()
{
    // The alias records are owned raw pointers; those handed out by aliases() end with the writer
    // or with clearAliases.
    clearAliases();
}

QString VHostConfiguration::url2SubDir(const QUrl& url)
{
    const QString host = kdUrlHost(url);
    // The default server has one directory, whatever the scheme and port of the URL.
    if (kdHostIsDefault(host))
        return QStringLiteral("http/__default__/0");
    return QStringLiteral("%1/%2/%3").arg(url.scheme(), host, QString::number(url.port(80)));
}

QString VHostConfiguration::url2Name(const QUrl& url)
{
    const int port = url.port() == -1 && url.scheme() == QLatin1String("https") ? 443 : url.port(80);
    const QString host = kdUrlHost(url);
    if (kdHostIsDefault(host))
        return QStringLiteral("kovo-default-vhost-%1").arg(port);
    return QStringLiteral("vhost_%1_%2_%3").arg(url.scheme(), host, QString::number(port));
}

QString VHostConfiguration::encodeAliasFile(const QString& alias)
{
    // Empty parts are skipped, so "/shop", "shop" and "/shop/" share one file name. "/" has no
    // components and gives "99.conf".
    QStringList components = alias.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (components.size() >= 100)
        throw KException(QStringLiteral("too many path components : %1").arg(components.size()));
    // "%" must be replaced before "_": the other way round, the "%" of a new "%5F" would itself be
    // encoded. "_" is encoded because it joins the components.
    for (QString& component : components)
        component = QString(component).replace(QLatin1Char('%'), QLatin1String("%25")).replace(QLatin1Char('_'),
                                                                                               QLatin1String("%5F"));
    // "/shop/my_app" has two components and becomes "97_shop_my%5Fapp.conf". Deeper paths get
    // smaller numbers, so they come first in name order; the fixed width of two keeps that true
    // below 10, where a blank sorts before a digit. The limit above keeps the number from going
    // negative.
    components.prepend(QStringLiteral("%1").arg(99 - components.size(), 2, 10, QLatin1Char(' ')));
    return QStringLiteral("%1.conf").arg(components.join(QLatin1Char('_')));
}

void VHostConfiguration::addAlias(const QString& alias, const QString& path)
{
    m_aliases.append(new AliasRecord(alias, path));
}

void VHostConfiguration::clearAliases()
{
    qDeleteAll(m_aliases);
    m_aliases.clear();
}

bool VHostConfiguration::isDefaultServer() const
{
    return kdHostIsDefault(m_host);
}

int VHostConfiguration::defaultPort() const
{
    return s_defaultPort[m_flavour].load();
}

void VHostConfiguration::setConfig(const KDConfig* config)
{
    m_vhostsDir = config->getApacheVhostsDir();
    m_vhostFile.setFileName(QStringLiteral("%1/%2.conf").arg(m_vhostsDir, m_name));
    kDebug3(KD_LOG) << "constructing name" << m_vhostFile.fileName();
    // A virtual-hosts directory "/v" and the sub-directory "http/shop/8080" give
    // "/v/http/shop/8080".
    m_aliasDir = QDir::cleanPath(QDir(m_vhostsDir).absoluteFilePath(m_subDir));
    m_appsDir = config->getAppsDir();
    m_templatesDir = config->getInstallDir() + QStringLiteral("/share");
    // Detection comes last because it reads m_vhostsDir. When it fails, the writer remains usable
    // and defaultPort() keeps the value of an earlier detection, or 0.
    try {
        detectVhosts();
    } catch (const KException& e) {
        kDebugError(KD_LOG) << "Apache vhost check:" << e.what();
    }
}

void VHostConfiguration::detectDefaultPort()
{
    // The names are sorted as text and the first one decides: of "kovo-default-vhost-443.conf" and
    // "kovo-default-vhost-80.conf" it is the former, so the port is 443.
    const QStringList names =
        QDir(m_vhostsDir).entryList({kDefaultVhostPattern}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    if (!names.isEmpty()) {
        static const QRegularExpression pattern(QStringLiteral("kovo-default-vhost-(\\d+)\\.conf"));
        const QRegularExpressionMatch match = pattern.match(names.first());
        if (match.hasMatch()) {
            s_defaultPort[m_flavour] = match.captured(1).toInt();
            m_defaultVhostFile = names.first();
            return;
        }
    }
    throw KException(QStringLiteral("Can't find default vhost file of pattern %1 in directory %2")
                         .arg(kDefaultVhostPattern, m_vhostsDir));
}

void VHostConfiguration::detectVhosts()
{
    // Runs first because it may throw; the map of an earlier detection is then left as it was.
    detectDefaultPort();
    m_vhosts.clear();
    const QDir dir(m_vhostsDir);
    // The first group is greedy, so the last "_" separates the port: "vhost_http_a_b_8080.conf"
    // gives the server name "a_b" and port 8080.
    static const QRegularExpression pattern(QStringLiteral("vhost_http_(.+)_(\\d+)\\.conf"));
    for (const QString& name :
         dir.entryList({QStringLiteral("vhost_*.conf")}, QDir::Files, QDir::Name | QDir::IgnoreCase)) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (match.hasMatch())
            m_vhosts[qMakePair(QStringLiteral("*"), match.captured(2).toInt())].append(
                qMakePair(match.captured(1), dir.filePath(name)));
    }
    // The default server is appended last, behind named hosts found on the same port.
    m_vhosts[qMakePair(QStringLiteral("*"), defaultPort())].append(qMakePair(KD_DEFAULT_SERVER, m_defaultVhostFile));
}

bool VHostConfiguration::bindPortExists(int port) const
{
    return port == defaultPort() || m_vhosts.contains(qMakePair(QStringLiteral("*"), port));
}

void VHostConfiguration::addVhostDecleration()
{
    // The default server and a port already in use by a detected host need no declaration. An
    // existing declaration file is left untouched.
    if (isDefaultServer() || bindPortExists(m_port))
        return;
    QFile declaration(QStringLiteral("%1/globals-%2.conf").arg(m_vhostsDir, QString::number(m_port)));
    if (!declaration.exists())
        declaration.open(QIODevice::WriteOnly);
}

bool VHostConfiguration::isWritableValue(const QString& value, bool nginx)
{
    // What could end a quoted value or a directive and so add directives of its own.
    static const QString refused = QStringLiteral("\r\n\"\\") + QChar(0);
    static const QString refusedByNginx = QStringLiteral(";{}#");
    for (const QChar c : value) {
        // isSpace covers Unicode white space too, such as the no-break space. An empty value
        // passes.
        if (refused.contains(c) || (nginx && (refusedByNginx.contains(c) || c.isSpace())))
            return false;
    }
    return true;
}

void VHostConfiguration::checkValue(const QString& what, const QString& value) const
{
    // The message carries the value percent-encoded, so a refused line feed appears as "%0A" and
    // cannot break up a log line.
    if (!isWritableValue(value, m_flavour == NGINX))
        throw KException(QStringLiteral("Refused %1 for the web server configuration: \"%2\" holds a character "
                                        "that the configuration cannot carry")
                             .arg(what, QString::fromLatin1(QUrl::toPercentEncoding(value, "/:.-_~+@=,"))));
}

void VHostConfiguration::checkAliasRecord(const AliasRecord& record) const
{
    checkValue(QStringLiteral("alias"), record.first);
    checkValue(QStringLiteral("path"), record.second);
    // Called for its exception only: a path with too many components is refused along with the bad
    // characters, before a file is opened.
    encodeAliasFile(record.first);
}

QString VHostConfiguration::aliasTemplateName() const
{
    if (m_flavour != NGINX)
        return QStringLiteral("alias.tpl");
    // The first alias decides for the whole merge, since one template serves all its alias files.
    // An alias of at most one character counts as the root.
    if (!m_aliases.isEmpty() && m_aliases.first()->first.size() > 1)
        return QStringLiteral("alias-nginx.tpl");
    return QStringLiteral("alias-nginx-root.tpl");
}

bool VHostConfiguration::merge()
{
    kDebug3(KD_LOG) << "Merging apache configuration for host'" << m_host << "', default("
                    << (isDefaultServer() ? "true" : "false") << ")";
    if (m_flavour == BASE && !isDefaultServer()) {
        // A refused alias must not leave the host's file behind either.
        for (const AliasRecord* record : qAsConst(m_aliases))
            checkAliasRecord(*record);
        mergeVhostFile();
    }
    return writeAliases();
}

void VHostConfiguration::mergeVhostFile()
{
    const QString baseDir = m_appsDir + QLatin1Char('/') + m_subDir;
    const QString docroot = baseDir + QStringLiteral("/_docroot_");
    // These checks and the opening of the template come before m_vhostFile is truncated, so a
    // refused value or a missing template leaves an existing host file as it was. docroot is
    // baseDir plus fixed text and needs no check of its own.
    checkValue(QStringLiteral("vhost"), m_host);
    checkValue(QStringLiteral("basedir"), baseDir);
    checkValue(QStringLiteral("aliasdir"), m_aliasDir);
    QFile vhostTemplate(m_templatesDir + QStringLiteral("/vhost.tpl"));
    if (!vhostTemplate.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Template file %1 is not exist").arg(vhostTemplate.fileName()));
    m_vhostResolver.setTemplate(&vhostTemplate);
    m_vhostResolver.bindParam(QStringLiteral("port"), m_port);
    m_vhostResolver.bindParam(QStringLiteral("vhost"), m_host);
    m_vhostResolver.bindParam(QStringLiteral("basedir"), baseDir);
    m_vhostResolver.bindParam(QStringLiteral("docroot"), docroot);
    m_vhostResolver.bindParam(QStringLiteral("aliasdir"), m_aliasDir);
    if (!m_vhostFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw KException(
            QStringLiteral("Cannot create virtual host file %1. %2").arg(m_vhostFile.fileName(), m_vhostFile.errorString()));
    m_vhostResolver.resolve(m_vhostFile);
    m_vhostFile.close();
    m_vhostResolver.setTemplate(static_cast<QIODevice*>(nullptr));
    QDir().mkpath(docroot);
}

bool VHostConfiguration::writeAliases()
{
    // Every value is checked before anything is written: a refused one leaves no file behind.
    for (const AliasRecord* record : qAsConst(m_aliases))
        checkAliasRecord(*record);
    // The result is not read; a directory that could not be made shows up when an alias file in it
    // cannot be opened.
    QDir().mkpath(m_aliasDir);
    QFile aliasTemplate(m_templatesDir + QLatin1Char('/') + aliasTemplateName());
    if (!aliasTemplate.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Template file %1 is not exist").arg(aliasTemplate.fileName()));
    m_aliasResolver.setTemplate(&aliasTemplate);
    try {
        for (const AliasRecord* record : qAsConst(m_aliases))
            writeAlias(record);
    } catch (...) {
        // aliasTemplate is a local that the member resolver does not own. Both the failing and the
        // normal exit detach it, so that the resolver keeps no pointer to a destroyed file.
        m_aliasResolver.setTemplate(static_cast<QIODevice*>(nullptr));
        throw;
    }
    m_aliasResolver.setTemplate(static_cast<QIODevice*>(nullptr));
    return true;
}

void VHostConfiguration::writeAlias(const AliasRecord* record)
{
    // Checked again because this method can be called directly. m_aliasResolver must already have
    // its template, as writeAliases arranges; without one the new file stays empty.
    checkAliasRecord(*record);
    QFile file(m_aliasDir + QLatin1Char('/') + encodeAliasFile(record->first));
    if (file.exists()) {
        kDebug1(KD_LOG) << QStringLiteral("Alias file exists %1").arg(file.fileName());
        file.remove();
    }
    if (!file.open(QIODevice::WriteOnly))
        throw KException(QStringLiteral("Cannot create Alias file %1. %2").arg(file.fileName(), file.errorString()));
    const QString& alias = record->first;
    QString path = record->second;
    switch (m_flavour) {
    case NGINX:
        // For the root alias, "/apps/shop/" is bound as "/apps/shop"; one trailing "/" is dropped.
        if (alias.size() <= 1) {
            if (path.endsWith(QLatin1Char('/')))
                path.chop(1);
            m_aliasResolver.bindParam(QStringLiteral("path"), path);
        } else {
            m_aliasResolver.bindParam(QStringLiteral("alias"), alias);
        }
        break;
    case APACHE:
        m_aliasResolver.bindParam(QStringLiteral("appname"), ApacheVHostConfiguration::appName(alias));
        // Apache's template gets the two values of the base flavour as well as "appname".
        Q_FALLTHROUGH();
    case BASE:
        m_aliasResolver.bindParam(QStringLiteral("alias"), alias);
        m_aliasResolver.bindParam(QStringLiteral("path"), path);
        break;
    }
    m_aliasResolver.resolve(file);
}

void VHostConfiguration::remove(const QString& alias)
{
    QFile file(m_aliasDir + QLatin1Char('/') + encodeAliasFile(alias));
    kDebug1(KD_LOG) << "Removing alias" << file.fileName();
    if (file.exists() && !file.remove())
        throw KException(QStringLiteral("Cannot remove apache configuration file %1").arg(file.fileName()));
    // The host's own file goes only when no "*.conf" is left in the alias directory, so the host
    // stays reachable for its other applications.
    if (m_flavour == BASE && !isDefaultServer()
        && QDir(m_aliasDir).entryList({QStringLiteral("*.conf")}, QDir::Files).isEmpty())
        removeVhostFiles();
}

void VHostConfiguration::removeVhostFiles()
{
    // Only directories this writer made go, never the virtual-hosts or the applications directory.
    removeEmptyUpTo(m_aliasDir, m_vhostsDir);
    const QString baseDir = QDir::cleanPath(m_appsDir + QLatin1Char('/') + m_subDir);
    const QString docroot = baseDir + QStringLiteral("/_docroot_");
    // A document root with content is not deleted; it then also keeps baseDir and its parents in
    // place, because rmdir fails on them. The host's configuration file is removed all the same.
    if (!QDir().rmdir(docroot))
        kDebug1(KD_LOG) << "Failed to remove Virtual Host directory" << docroot;
    removeEmptyUpTo(baseDir, m_appsDir);
    kDebug1(KD_LOG) << "Removing config" << m_vhostFile.fileName();
    if (m_vhostFile.exists() && !m_vhostFile.remove())
        throw KException(QStringLiteral("Cannot remove apache configuration file %1").arg(m_vhostFile.fileName()));
}

QString ApacheVHostConfiguration::appName(const QString& alias)
{
    // One leading "/" is dropped and a missing final one added: " /shop/cart " gives "shop/cart/".
    // The empty check keeps the root alias from turning back into "/".
    QString name = alias.trimmed();
    if (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);
    if (!name.isEmpty() && !name.endsWith(QLatin1Char('/')))
        name += QLatin1Char('/');
    return name;
}
