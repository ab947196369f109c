#ifndef KPHPINIPARSERHANDLER_H
#define KPHPINIPARSERHANDLER_H

#include <QtCore/QString>

/// Hook asked about every entry before a KPhpIniParser stores it.
class KPhpIniParserHandler
{
public:
    virtual ~KPhpIniParserHandler() = default;
    /// True stores the entry, false drops it.
    virtual bool newDirectiveHandler(const QString& key, const QString& value) = 0;
};

#endif // KPHPINIPARSERHANDLER_H
