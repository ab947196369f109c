// What a folder holds, to tell that a task left a tree exactly as it was.
#ifndef TREESNAPSHOT_H
#define TREESNAPSHOT_H

#include "TestFiles.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <string>

#include <sys/stat.h>

/// Everything below `dir`, links not followed, a line each in name order:
/// its path below `dir`, owner and mode, and a file's bytes or a link's target.
inline std::string treeSnapshot(const QString& dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        QString entry = QStringLiteral("%1 %2 %3").arg(path.mid(dir.size())).arg(info.st_uid).arg(info.st_mode, 0, 8);
        if (S_ISLNK(info.st_mode))
            entry += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        else if (S_ISREG(info.st_mode))
            entry += QLatin1Char(' ') + QString::fromLatin1(TestFiles::read(path).toHex());
        entries << entry;
    }
    entries.sort();
    return entries.join(QLatin1Char('\n')).toStdString();
}

#endif
