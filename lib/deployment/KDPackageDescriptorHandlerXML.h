#ifndef KDPACKAGEDESCRIPTORHANDLERXML_H
#define KDPACKAGEDESCRIPTORHANDLERXML_H

#include "KDPackageDescriptorHandler.h"

#include <QtCore/QMap>
#include <QtXml/QDomDocument>

/// The reader of "deployment.xml" over a DOM document, parsed without
/// namespace processing: a prefixed element reads as missing. Until it is
/// given content it answers from the minimal descriptor.
class KDPackageDescriptorHandlerXML : public KDPackageDescriptorHandler
{
public:
    /// The smallest descriptor: empty name, release "1.0.0", empty appdir,
    /// scriptsdir and dependencies.
    static const QString minimalDesc;

    KDPackageDescriptorHandlerXML();
    ~KDPackageDescriptorHandlerXML() override;

    /// False with "Unable to open XML file at %1. %2" or "Bad XML file at %1"
    /// (with the reason after a colon for a file nested too deep or whose
    /// entities expand beyond `KDEntityExpansion`'s bound).
    bool setFile(const QString& path) override;
    QString getVersion() override;
    QString getName() override;
    /// The raw text of the first "<dependencies>...</dependencies>" block.
    QString getPrerequisites() override;
    QStringList createParametersIni() override;
    KDPackageParameters getUserParams() override;
    QString getEula() override;
    QString getApplicationIcon() override;
    QStringList getPersistentResources() override;
    EnvVars getEnvVars() override;
    QString getDocRoot() override;
    /// "scripts" when the element is missing.
    QString getScriptsDir() override;
    QString getAppDir() override;
    QString getLibDir() override;
    QString getHealthCheckPath() override;
    QString getFileContents() override;
    PACKAGE_TYPE getPackageType() override;
    void setName(const QString& name) override;
    void setApplicationVersion(const QString& version) override;
    void setDocRoot(const QString& docRoot) override;
    void setAppDir(const QString& appDir) override;
    /// False with "Bad XML file contents" when the text does not parse, with
    /// the reason after a colon when it nests deeper than the DOM may go or
    /// its entities expand beyond the bound.
    bool setContents(const QString& contents) override;

    /// What setContents says of a text it refuses before parsing (entities
    /// beyond the bound, not well-formed, or nested too deep); empty for one
    /// it goes on to parse.
    /// One pass over the text, without a document.
    static QString refusalOf(const QString& contents);
    /// The texts of the root's first child elements named by the keys of
    /// `texts`, as the getters read them, from one pass over `contents`
    /// without a document: for a step that needs a few values of a
    /// descriptor that may be tens of megabytes. False, with every text
    /// empty, for a text setContents refuses.
    static bool readTopLevelTexts(const QString& contents, QMap<QString, QString>& texts);

private:
    /// All text below the root's first child element of that name.
    QString elementText(const QString& tagName) const;
    /// Sets that element's text and parses the serialised document again.
    void setElementText(const QString& tagName, const QString& text);

    QString _filePath;
    QDomDocument _domDoc;
};

#endif // KDPACKAGEDESCRIPTORHANDLERXML_H
