#ifndef TESTNEEDEDLIBRARIES_H
#define TESTNEEDEDLIBRARIES_H

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace TestNeededLibraries
{
/// The shared libraries the dynamic section of the ELF file `path` lists
/// (its NEEDED entries), as `readelf -d` reads them; on a failure, empty and
/// `error` says why.
inline QStringList of(const QString& path, QString& error)
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral("-W"), path});
    if (!readelf.waitForFinished(60000) || readelf.exitStatus() != QProcess::NormalExit || readelf.exitCode() != 0) {
        error = QStringLiteral("readelf -d %1: %2").arg(path, QString::fromLocal8Bit(readelf.readAllStandardError()));
        readelf.kill();
        return {};
    }
    const QRegularExpression needed(QStringLiteral("\\(NEEDED\\)\\s+Shared library: \\[([^\\]]+)\\]"));
    QStringList libraries;
    for (QRegularExpressionMatchIterator it =
             needed.globalMatch(QString::fromLocal8Bit(readelf.readAllStandardOutput()));
         it.hasNext();)
        libraries << it.next().captured(1);
    return libraries;
}
} // namespace TestNeededLibraries

#endif // TESTNEEDEDLIBRARIES_H
