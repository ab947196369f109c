#ifndef KSCANDIRDIRECTIVEVALUE_H
#define KSCANDIRDIRECTIVEVALUE_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <map>

/// One occurrence of a directive in an ini file: the value as read (trimmed,
/// trailing comment cut, surrounding double quotes kept), the normalised path of
/// the file and the section header above it (empty before the first header).
struct KScanDirDirectiveValue
{
    QString value;
    QString filename;
    QString section;
};

/// An occurrence together with its directive name.
struct KScanDirDirectiveValueEx
{
    QString key;
    KScanDirDirectiveValue directive_data;
};

typedef QList<KScanDirDirectiveValueEx> KScanDirDirectiveValueExList_t;
typedef QVector<KScanDirDirectiveValueEx> KScanDirDirectiveValueExVec_t;

/// What is known of a directive name for quoting values on write.
struct KScanDirDirectiveInfo
{
    QString name;
    int kind;
};

typedef std::multimap<QString, KScanDirDirectiveInfo> KScanDirDirectiveInfoMultimap_t;

#endif // KSCANDIRDIRECTIVEVALUE_H
