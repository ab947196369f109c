#ifndef NCAEXTENSIONMAPJSON_H
#define NCAEXTENSIONMAPJSON_H

#include "KScanDirDirectiveValue.h"

#include <QString>

/// The kind of every directive of the extension map, read once per process and
/// handed to the ini writer, which quotes values by kind.
class NCAExtensionMapJson
{
public:
    static NCAExtensionMapJson& get();
    virtual ~NCAExtensionMapJson();

    /// Fills `metadata` from the map file unless it is filled already. Throws
    /// KException for a missing, unreadable or malformed file, keeping `metadata`
    /// as it was.
    void load(const QString& mapFile);
    void clear();

    /// Directive name to {name, kind}; every occurrence of a name is kept.
    KScanDirDirectiveInfoMultimap_t metadata;

private:
    NCAExtensionMapJson();
    NCAExtensionMapJson(const NCAExtensionMapJson&) = delete;
    NCAExtensionMapJson& operator=(const NCAExtensionMapJson&) = delete;
};

#endif // NCAEXTENSIONMAPJSON_H
