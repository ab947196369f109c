#ifndef VHOSTCONFIGURATION_H
#define VHOSTCONFIGURATION_H

#include "TemplateResolver.h"

#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <atomic>

class KDConfig;
class QUrl;

/// Writes the web-server include files that make a deployed application
/// reachable under its URL: one alias file per URL path in the alias
/// directory of the URL's host inside the virtual-hosts directory, from the
/// flavour's template in the installation's "share" directory. This base
/// writer also writes (and removes) the whole virtual-host file of a named
/// host from "vhost.tpl"; the Apache and nginx flavours write alias files
/// only. A writer lives for one `merge` or `remove`.
///
/// Every value written into a file is checked first: carriage return, line
/// feed, NUL, double quote and backslash are refused (for nginx also ";",
/// "{", "}", "#" and white space), so that no value can add directives to
/// the web server's configuration; a refused value throws and writes nothing.
class VHostConfiguration
{
public:
    enum Errors
    {
        SUCCESS = 0,
        FILE_NAME_EMPTY = 1,
        FILE_EXISTS = 2
    };
    static const char* const errorStrings[];

    /// First the alias (the URL path), second the directory it serves.
    typedef QPair<QString, QString> AliasRecord;
    /// (address, port) to the (server name, file) pairs found for it.
    typedef QMap<QPair<QString, int>, QList<QPair<QString, QString>>> VhostMap;

    explicit VHostConfiguration(const QUrl& url);
    ~VHostConfiguration();
    VHostConfiguration(const VHostConfiguration&) = delete;
    VHostConfiguration& operator=(const VHostConfiguration&) = delete;

    /// "http/__default__/0" for the default server, else "<scheme>/<host>/<port>" (80 without a port).
    static QString url2SubDir(const QUrl& url);
    /// "kovo-default-vhost-<port>" or "vhost_<scheme>_<host>_<port>" (443 for https without a port).
    static QString url2Name(const QUrl& url);
    /// The alias file's name: "99 - components" in two characters, then the
    /// components, each with "%" and "_" percent-encoded so that different
    /// paths never share a file, joined by "_", and ".conf". Throws for 100
    /// components or more.
    static QString encodeAliasFile(const QString& alias);

    /// Whether a value may be written into a web-server file: no CR, LF, NUL,
    /// double quote or backslash, and for nginx no ";", "{", "}", "#" or white space.
    static bool isWritableValue(const QString& value, bool nginx);

    void addAlias(const QString& alias, const QString& path);
    void clearAliases();

    /// Takes the directories of the configuration and detects the existing
    /// virtual hosts; a failed detection is logged, never thrown.
    void setConfig(const KDConfig* config);
    /// Writes this writer's configuration; every failure throws KException.
    bool merge();
    bool writeAliases();
    void writeAlias(const AliasRecord* record);
    /// Deletes the alias file of a URL path (a missing one is no failure).
    void remove(const QString& alias);

    void detectDefaultPort();
    void detectVhosts();
    bool bindPortExists(int port) const;
    void addVhostDecleration();
    void setError(Errors error) { m_error = error; }
    Errors error() const { return m_error; }

    /// The default virtual host's port last detected for this flavour in the process, 0 before.
    int defaultPort() const;
    const QList<AliasRecord*>& aliases() const { return m_aliases; }
    int port() const { return m_port; }
    QString subDir() const { return m_subDir; }
    QString host() const { return m_host; }
    QString name() const { return m_name; }
    QString aliasDir() const { return m_aliasDir; }
    QString vhostFilePath() const { return m_vhostFile.fileName(); }
    QString defaultVhostFile() const { return m_defaultVhostFile; }
    const VhostMap& vhosts() const { return m_vhosts; }

protected:
    enum Flavour
    {
        BASE = 0,
        APACHE = 1,
        NGINX = 2
    };
    VHostConfiguration(const QUrl& url, Flavour flavour);

private:
    bool isDefaultServer() const;
    QString aliasTemplateName() const;
    /// Throws when a value may not be written into this flavour's files.
    void checkValue(const QString& what, const QString& value) const;
    void checkAliasRecord(const AliasRecord& record) const;
    void mergeVhostFile();
    void removeVhostFiles();

    QList<AliasRecord*> m_aliases;
    int m_port;
    QString m_subDir;
    QString m_appsDir;
    QString m_aliasDir;
    QString m_host;
    QString m_vhostsDir;
    QString m_defaultVhostFile;
    VhostMap m_vhosts;
    QFile m_vhostFile;
    QString m_name;
    QString m_templatesDir;
    TemplateResolver m_vhostResolver;
    TemplateResolver m_aliasResolver;
    Errors m_error;
    Flavour m_flavour;

    /// One per flavour, kept between writers; the health checks read Apache's.
    static std::atomic<int> s_defaultPort[3];
    friend class ApacheVHostConfiguration;
};

#endif // VHOSTCONFIGURATION_H
