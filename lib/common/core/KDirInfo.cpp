#include "KDirInfo.h"

KDirInfo::KDirInfo(const QString& path) : _path(path) {}

KDirInfo::KDirInfo(const QString& path, const QString& excludePattern)
    : _path(path), _hasExcludePattern(!excludePattern.isEmpty()),
      _excludeRegex(excludePattern, Qt::CaseSensitive, QRegExp::RegExp2)
{
}

bool KDirInfo::excludeFile(const QString& path) const
{
    return _hasExcludePattern && _excludeRegex.exactMatch(path);
}
