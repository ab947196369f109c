#ifndef NCADIRECTIVELOADER_H
#define NCADIRECTIVELOADER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

/// Loads one directive row of the cluster's directive blueprint. The port
/// validator reads the blueprint through this one call, so the blueprint's
/// own record class can take its place.
class NCADirectiveLoader
{
public:
    /// Which directive table: NCA_KOVO_DAEMONS_DIRECTIVES, NCA_KOVO_EXTENSIONS_DIRECTIVES,
    /// NCA_PHP_EXTENSIONS_DIRECTIVES or NCA_KOVO_COMMON_DIRECTIVES.
    enum DirectiveType
    {
        KOVO_DAEMONS = 0,
        KOVO_EXTENSIONS = 1,
        PHP_EXTENSIONS = 2,
        KOVO_COMMON = 3
    };

    /// The fields of a directive row that are read; all empty when no row matched.
    struct Directive
    {
        QString name;
        QString diskValue;
        QString memoryValue;
    };

    virtual ~NCADirectiveLoader() = default;

    /// The row of that name, narrowed by section and PHP version when they are
    /// not empty; an empty record when none matches. Throws KException when
    /// the statement cannot be prepared or run.
    virtual Directive loadDirective(KDbConnectionPtr conn, const QString& name, DirectiveType type,
                                    const QString& iniSection, const QString& phpVersion) const = 0;
};

#endif // NCADIRECTIVELOADER_H
