#ifndef KDPACKAGEDESCRIPTORHANDLER_H
#define KDPACKAGEDESCRIPTORHANDLER_H

#include "KDObject.h"
#include "KDPackageParameters.h"

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

class KJSONRoot;

/// The reader of a package descriptor ("deployment.xml" of applications and
/// libraries, "deployment.json" of plugins). This base answers every
/// question with nothing; the XML and JSON readers answer what their format
/// holds. Reading is lenient: a missing element reads as an empty text.
class KDPackageDescriptorHandler : public KDObject
{
public:
    enum PACKAGE_TYPE { TYPE_UNKNOWN = 0, TYPE_APPLICATION = 1, TYPE_LIBRARY = 2, TYPE_PLUGIN = 3 };
    enum PluginType { Route = 1, Oxlen = 2 };
    typedef QSharedPointer<KDPackageDescriptorHandler> Ptr;
    typedef QList<QPair<QString, QString>> EnvVars;

    KDPackageDescriptorHandler();
    virtual ~KDPackageDescriptorHandler();

    KDPackageDescriptorHandler(const KDPackageDescriptorHandler&) = delete;
    KDPackageDescriptorHandler& operator=(const KDPackageDescriptorHandler&) = delete;

    /// The reader for a descriptor text: JSON when the trimmed text begins
    /// with "{", else XML, given the text. Throws KException for a text that
    /// begins with "{" but is no JSON.
    static Ptr createByContent(const QString& content);
    /// The package type a descriptor text declares, without the document an
    /// XML text would be read into (a descriptor may be tens of megabytes):
    /// TYPE_PLUGIN for a JSON text, which is not parsed here (its own road
    /// reads it and reports what its reader says), TYPE_UNKNOWN for an XML
    /// text refused before parsing (as refusalOf says), which declares
    /// nothing.
    static PACKAGE_TYPE packageTypeOf(const QString& content);
    /// The trimmed text begins with "{", without trimming a copy.
    static bool isJsonText(const QString& content);

    virtual bool setFile(const QString& path);
    virtual QString getVersion();
    virtual QString getName();
    virtual QString getPrerequisites();
    virtual QStringList createParametersIni();
    virtual KDPackageParameters getUserParams();
    virtual QString getEula();
    virtual QString getApplicationIcon();
    virtual QStringList getPersistentResources();
    virtual EnvVars getEnvVars();
    virtual QString getDocRoot();
    virtual QString getScriptsDir();
    virtual QString getAppDir();
    virtual QString getLibDir();
    virtual QString getHealthCheckPath();
    virtual QString getFileContents();
    virtual PACKAGE_TYPE getPackageType();
    virtual void setName(const QString& name);
    virtual void setApplicationVersion(const QString& version);
    virtual void setDocRoot(const QString& docRoot);
    virtual void setAppDir(const QString& appDir);
    virtual bool setContents(const QString& contents);
    virtual bool isPluginOfType(PluginType type);

protected:
    /// The parsed JSON descriptor; the JSON reader's alone.
    std::unique_ptr<KJSONRoot> _jsonRoot;
    QString _fileContents;
};

#endif // KDPACKAGEDESCRIPTORHANDLER_H
