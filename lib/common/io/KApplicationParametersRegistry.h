#ifndef KAPPLICATIONPARAMETERSREGISTRY_H
#define KAPPLICATIONPARAMETERSREGISTRY_H

#include "KParameterValuesManager.h"

#include <KDebug.h>

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

class KIniFileValuesManager;
class KParameterDescriptor;
class KParametersRegistry;

/// A component's directives: one descriptor document, its ini files and
/// directories, and the module name that prefixes its short names
/// ("kovo" for the global directives).
class KApplicationParametersRegistry
{
public:
    /// Throws when the document or an ini path cannot be read.
    KApplicationParametersRegistry(const QString& moduleName, const QString& descriptorXml, const QStringList& paths);

    /// Tag of the constructor that reads the global directives.
    struct GlobalDirectives
    {
    };
    /// The global directives ("kovo") of `globalsFile`, read after the files
    /// of `readBefore`, so that the global directives file wins where both
    /// set a name. Every component reads that file, each for its own names:
    /// a name this descriptor does not declare is no fault there, and a
    /// value that does not convert to its declared type reads as the
    /// declared default (0, false, when the declaration has none that
    /// converts) instead of 0 or a failed read. Throws as the other
    /// constructor does.
    KApplicationParametersRegistry(GlobalDirectives, const QString& descriptorXml, const QString& globalsFile,
                                   const QStringList& readBefore = QStringList());
    /// The same, of `globalsFile` alone, with the declarations themselves.
    KApplicationParametersRegistry(GlobalDirectives, const QList<KParameterDescriptor>& declarations,
                                   const QString& globalsFile);
    virtual ~KApplicationParametersRegistry();
    /// The values of this module's directives, with the "<module>." prefix removed.
    virtual INI_VALUES_LIST_t getValuesList() const;
    /// Whether the (full) name is declared; its value is not looked at.
    virtual bool contains(const QByteArray& name, bool isFullName = false) const;

    QString getModuleName() const { return _moduleName; }
    /// "<module>.<short name>".
    QString getFullParameterName(const QString& shortName) const;

    void getValue(const QString& name, QString& value, bool isFullName = false) const;
    void getValue(const QString& name, int& value, bool isFullName = false) const;
    void getValue(const QString& name, bool& value, bool isFullName = false) const;
    void getValue(const QString& name, double& value, bool isFullName = false) const;

    /// A log level: the value when it converts and lies within its
    /// declaration, else the declared default (a level that hid every
    /// warning would hide the one naming it). checkValues then says so.
    int levelValue(const QString& name) const;

    /// One text per line of the ini files that its reader would take
    /// otherwise than meant: a name of this module that is not declared, a
    /// value that does not convert to its declared type or lies outside its
    /// declared range or values; and in a file named itself (a component's
    /// own, not one found in a directory of many modules' files) a name
    /// outside this module, a line without "=", a value whose double quote
    /// is not closed, a section heading. `alsoKnown` lists names read from
    /// the same files by another reader; one ending in "." stands for every
    /// name it begins. Each text names the file, the line and what is wrong,
    /// and says what is used; the values themselves are kept as they are.
    ///
    /// For the global directives only values and the lines of the global
    /// directives file itself count: lines without "=", unclosed double
    /// quotes, section headings, and values of declared names that do not
    /// convert (with the default read instead) or lie outside their
    /// declared range or values (kept).
    QStringList checkValues(const QStringList& alsoKnown = QStringList()) const;
    /// A global directive's value as a reader of its own took it from the
    /// global directives file (the engine extensions read it with the
    /// engine's parser): what checkValues would say of it, without the
    /// file and line, empty when nothing is wrong; `readAs` gets the text
    /// that a typed read takes, the declared default instead of a value
    /// that does not convert.
    static QString globalValueProblem(const KParameterDescriptor& declaration, const QString& value,
                                      QString* readAs);
    /// Each text of checkValues as a WARNING on the log, and on standard
    /// error too when the log is elsewhere.
    void warnOfProblems(KDebug::StreamId log, const QStringList& alsoKnown = QStringList()) const;

private:
    KApplicationParametersRegistry(const KApplicationParametersRegistry&) = delete;
    KApplicationParametersRegistry& operator=(const KApplicationParametersRegistry&) = delete;

    /// Takes the registry, whose declarations the values of `paths` fill.
    KApplicationParametersRegistry(const QString& moduleName, std::unique_ptr<KParametersRegistry> registry,
                                   const QStringList& paths);
    void readsGlobalDirectivesOf(const QString& globalsFile);

    QString fullName(const QString& name, bool isFullName) const;
    /// For the global directives: whether the value of the full name does
    /// not convert, and then the text read instead.
    bool readsInstead(const QString& full, QString* instead) const;

    const QString _moduleName;
    KParametersRegistry* _registry;
    KIniFileValuesManager* _valuesManager;
    /// Set for the global directives, with the global directives file.
    bool _globalDirectives = false;
    QString _globalsFile;
    /// The names read as levels, whose wrong values take the default.
    mutable QSet<QString> _levels;
    /// Levels are read by any thread that holds the registry.
    mutable QMutex _levelsLock;
};

#endif // KAPPLICATIONPARAMETERSREGISTRY_H
