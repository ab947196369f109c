#ifndef NCAEXTENSIONSDATA_H
#define NCAEXTENSIONSDATA_H

#include "NCAPHPExtensionsData.h"

#include <QMap>
#include <QString>

/// The process's extension maps, one per PHP version, filled at start-up.
class NCAExtensionsData
{
public:
    /// The map of the version (of the active version for an empty one); a
    /// version not loaded gets an empty entry whose `loaded` is false. The main
    /// thread and the scheduler thread both look entries up, so lookups are
    /// serialised; an entry, once made, stays where it is.
    static NCAPHPExtensionsData& get(const QString& phpVersion);

    /// PHP version (its directory's name) to its map.
    static QMap<QString, NCAPHPExtensionsData> _extensionsData;
    static QString _activePHPVersion;
};

#endif // NCAEXTENSIONSDATA_H
