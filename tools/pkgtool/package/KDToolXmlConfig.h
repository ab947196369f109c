#ifndef KDTOOLXMLCONFIG_H
#define KDTOOLXMLCONFIG_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariant>

class QDomDocument;
class QIODevice;

/// Reading of package descriptors and their validation against the
/// descriptor schema.
class KDToolXmlConfig
{
public:
    /// The maker's namespace: the schema's target namespace and the
    /// namespace of the skeletons' descriptors.
    static const char* const NAMESPACE_URI;
    /// The schema built into the tool.
    static const char* const BUILTIN_SCHEMA;

    /// Reads and parses the file with namespace processing, in the encoding it
    /// declares; false, with a message on standard output, when it cannot be
    /// opened or parsed.
    static bool loadXml(const QString& path, QDomDocument& document);
    /// The text of the root element's child `key`; null when there is none.
    static QByteArray getDeploymentValue(const QDomDocument& document, const QString& key);
    /// Sets app-dir, lib-dir, app-name, lib-name, app-version, lib-version
    /// and in-scripts-dir; false, with a message, when the device's content
    /// cannot be parsed.
    static bool descriptorParse(QVariantMap& values, QIODevice& device);
    /// True when the descriptor is valid against the schema; otherwise the
    /// first problem is written with its line and column. A descriptor the
    /// two readers above refuse (too deep, not well-formed, entities that
    /// expand too far) is refused before the schema's parser reads it.
    static bool validateSchema(const QString& descriptorPath, const QString& schemaPath);
};

#endif // KDTOOLXMLCONFIG_H
