#ifndef NCATABLEDIRECTIVELOADER_H
#define NCATABLEDIRECTIVELOADER_H

#include "NCADirectiveLoader.h"

/// Reads directive rows straight from the blueprint tables.
class NCATableDirectiveLoader : public NCADirectiveLoader
{
public:
    Directive loadDirective(KDbConnectionPtr conn, const QString& name, DirectiveType type,
                            const QString& iniSection, const QString& phpVersion) const override;

    static QString tableName(DirectiveType type);
};

#endif // NCATABLEDIRECTIVELOADER_H
