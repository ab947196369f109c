/*
 * Answers questions about a plugin's descriptor from a parsed JSON tree. setFile keeps the text
 * and passes it to setContents, which builds the tree in _jsonRoot; the getters look their members
 * up in it on each call. Without a tree they answer empty, so content has to be set first.
 */
#include "KDPackageDescriptorHandlerJson.h"

#include "KDCommon.h"
#include "KJSONRoot.h"

#include <QtCore/QFile>
#include <QtCore/QSet>

KDPackageDescriptorHandlerJson::KDPackageDescriptorHandlerJson() = default;

KDPackageDescriptorHandlerJson::~KDPackageDescriptorHandlerJson() = default;

bool KDPackageDescriptorHandlerJson::setContents(const QString& contents)
{
    // The new tree replaces the old one before it is checked, so after a throw the getters that
    // read it meet the bad tree and throw too, instead of answering from the former content.
    _jsonRoot.reset(new KJSONRoot(contents));
    // Throws "NULL json pointer!" for a text that did not parse.
    _jsonRoot->toElement();
    return true;
}

bool KDPackageDescriptorHandlerJson::setFile(const QString& path)
{
    _filePath = path;
    QFile file(path);
    // An unreadable file returns false, but bad JSON leaves setContents as an exception, so a
    // caller has to handle both.
    if (!file.open(QIODevice::ReadOnly)) {
        _errorString = QStringLiteral("Unable to open JSON file at %1. %2").arg(path, file.errorString());
        return false;
    }
    _fileContents = kdUtf8UpToNul(file.readAll());
    file.close();
    setContents(_fileContents);
    return true;
}

QString KDPackageDescriptorHandlerJson::getVersion()
{
    if (!_jsonRoot)
        return QString();
    return _jsonRoot->toElement().namedObject(QStringLiteral("version")).toString();
}

QString KDPackageDescriptorHandlerJson::getName()
{
    if (!_jsonRoot)
        return QString();
    return _jsonRoot->toElement().namedObject(QStringLiteral("name")).toString();
}

QString KDPackageDescriptorHandlerJson::optionalMember(const QString& name) const
{
    if (!_jsonRoot)
        return QString();
    const KJSONElement root = _jsonRoot->toElement();
    // Asked first because namedObject throws for a missing member, which suits name and version
    // but not an optional one.
    if (!root.hasObject(name))
        return QString();
    return root.namedObject(name).toString();
}

QString KDPackageDescriptorHandlerJson::getEula()
{
    return optionalMember(QStringLiteral("eula"));
}

QString KDPackageDescriptorHandlerJson::getApplicationIcon()
{
    return optionalMember(QStringLiteral("logo"));
}

KDPackageDescriptorHandler::PACKAGE_TYPE KDPackageDescriptorHandlerJson::getPackageType()
{
    return TYPE_PLUGIN;
}

bool KDPackageDescriptorHandlerJson::isPluginOfType(PluginType type)
{
    if (!_jsonRoot)
        return false;
    const KJSONElement root = _jsonRoot->toElement();
    if (!root.hasObject(QStringLiteral("type")))
        return false;
    const KJSONElement kinds = root.namedObject(QStringLiteral("type"));
    // As a set, order and repeats in the array do not matter: ["route", "oxlen"] answers true for
    // both kinds.
    QSet<QString> names;
    const int count = kinds.arraySize();
    for (int i = 0; i < count; ++i)
        names.insert(kinds.arrayItem(i).toString());
    switch (type) {
    case Route: return names.contains(QStringLiteral("route"));
    case Oxlen: return names.contains(QStringLiteral("oxlen"));
    }
    return false;
}
