#ifndef KDPACKAGEDESCRIPTORHANDLERJSON_H
#define KDPACKAGEDESCRIPTORHANDLERJSON_H

#include "KDPackageDescriptorHandler.h"

/// The reader of a plugin's "deployment.json". Text that is no JSON, and a
/// missing or mistyped name or version, raise the KException of the JSON
/// classes; before any content every answer is empty.
class KDPackageDescriptorHandlerJson : public KDPackageDescriptorHandler
{
public:
    KDPackageDescriptorHandlerJson();
    ~KDPackageDescriptorHandlerJson() override;

    /// False with "Unable to open JSON file at %1. %2"; throws for no JSON.
    bool setFile(const QString& path) override;
    QString getVersion() override;
    QString getName() override;
    /// The member "eula", empty when absent.
    QString getEula() override;
    /// The member "logo", empty when absent.
    QString getApplicationIcon() override;
    PACKAGE_TYPE getPackageType() override;
    /// Throws for text that is no JSON; leaves the file contents as they were.
    bool setContents(const QString& contents) override;
    /// Whether the array "type" names the kind ("route" or "oxlen").
    bool isPluginOfType(PluginType type) override;

private:
    QString optionalMember(const QString& name) const;

    QString _filePath;
};

#endif // KDPACKAGEDESCRIPTORHANDLERJSON_H
