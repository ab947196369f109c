#include "KDPackageDescriptorHandler.h"

#include "KDPackageDescriptorHandlerJson.h"
#include "KDPackageDescriptorHandlerXML.h"
#include "KJSONRoot.h"

KDPackageDescriptorHandler::KDPackageDescriptorHandler() = default;

KDPackageDescriptorHandler::~KDPackageDescriptorHandler() = default;

bool KDPackageDescriptorHandler::isJsonText(const QString& content)
{
    for (const QChar c : content) {
        if (!c.isSpace())
            return c == QLatin1Char('{');
    }
    return false;
}

KDPackageDescriptorHandler::PACKAGE_TYPE KDPackageDescriptorHandler::packageTypeOf(const QString& content)
{
    if (isJsonText(content))
        return TYPE_PLUGIN;
    QMap<QString, QString> texts{{QStringLiteral("type"), QString()}};
    if (!KDPackageDescriptorHandlerXML::readTopLevelTexts(content, texts))
        return TYPE_UNKNOWN;
    return texts.value(QStringLiteral("type")).toLower() == QLatin1String("library") ? TYPE_LIBRARY : TYPE_APPLICATION;
}

KDPackageDescriptorHandler::Ptr KDPackageDescriptorHandler::createByContent(const QString& content)
{
    Ptr reader;
    if (isJsonText(content))
        reader.reset(new KDPackageDescriptorHandlerJson);
    else
        reader.reset(new KDPackageDescriptorHandlerXML);
    reader->setContents(content);
    return reader;
}

bool KDPackageDescriptorHandler::setFile(const QString&)
{
    return true;
}

QString KDPackageDescriptorHandler::getVersion()
{
    return QString();
}

QString KDPackageDescriptorHandler::getName()
{
    return QString();
}

QString KDPackageDescriptorHandler::getPrerequisites()
{
    return QString();
}

QStringList KDPackageDescriptorHandler::createParametersIni()
{
    return QStringList();
}

KDPackageParameters KDPackageDescriptorHandler::getUserParams()
{
    return KDPackageParameters();
}

QString KDPackageDescriptorHandler::getEula()
{
    return QString();
}

QString KDPackageDescriptorHandler::getApplicationIcon()
{
    return QString();
}

QStringList KDPackageDescriptorHandler::getPersistentResources()
{
    return QStringList();
}

KDPackageDescriptorHandler::EnvVars KDPackageDescriptorHandler::getEnvVars()
{
    return EnvVars();
}

QString KDPackageDescriptorHandler::getDocRoot()
{
    return QString();
}

QString KDPackageDescriptorHandler::getScriptsDir()
{
    return QString();
}

QString KDPackageDescriptorHandler::getAppDir()
{
    return QString();
}

QString KDPackageDescriptorHandler::getLibDir()
{
    return QString();
}

QString KDPackageDescriptorHandler::getHealthCheckPath()
{
    return QString();
}

QString KDPackageDescriptorHandler::getFileContents()
{
    return _fileContents;
}

KDPackageDescriptorHandler::PACKAGE_TYPE KDPackageDescriptorHandler::getPackageType()
{
    return TYPE_UNKNOWN;
}

void KDPackageDescriptorHandler::setName(const QString&) {}

void KDPackageDescriptorHandler::setApplicationVersion(const QString&) {}

void KDPackageDescriptorHandler::setDocRoot(const QString&) {}

void KDPackageDescriptorHandler::setAppDir(const QString&) {}

bool KDPackageDescriptorHandler::setContents(const QString&)
{
    return true;
}

bool KDPackageDescriptorHandler::isPluginOfType(PluginType)
{
    return false;
}
