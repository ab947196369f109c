/*
 * Fixes the exclusion regex at construction and tests file paths against it.
 */
#include "KDirInfo.h"

#include "KPattern.h"

KDirInfo::KDirInfo(const QString& path) : _path(path) {}

KDirInfo::KDirInfo(const QString& path, const QString& excludePattern)
    : _path(path), _hasExcludePattern(!excludePattern.isEmpty()),
      _excludeRegex(KPattern::wholeText(excludePattern))
{
}

bool KDirInfo::excludeFile(const QString& path) const
{
    // A malformed pattern excludes no file, just as an empty one.
    return _hasExcludePattern && _excludeRegex.isValid() && _excludeRegex.match(path).hasMatch();
}
