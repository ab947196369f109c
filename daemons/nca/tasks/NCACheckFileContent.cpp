/*
 * Compares a fixed list of synced files with their copies in the database and raises an event for
 * a file that differs. process goes through the names, doCheckFile finds the path in
 * NCATask::_filesMap and loads both texts, and isFileChanged compares them. The map has to be
 * filled first, which building an NCATask does.
 */
#include "NCACheckFileContent.h"

#include "KException.h"
#include "NCAContext.h"
#include "NCAEventDispatcher.h"
#include "NCAFiles.h"
#include "NCALog.h"
#include "NCAMismatchFileError.h"
#include "NCASchedulerThread.h"
#include "NCATask.h"

#include <QtCore/QFile>

namespace
{
// Both sides pass through here before they are compared. The lines "  a=1 ", "" and "; note" leave
// just "a=1"; the order of the kept lines still counts.
QStringList significantLines(const QStringList& lines)
{
    QStringList kept;
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')) || trimmed.startsWith(QLatin1Char(';')))
            continue;
        kept.append(trimmed);
    }
    return kept;
}
} // namespace

NCACheckFileContent::NCACheckFileContent()
    : KScheduledTaskInterface("NCACheckFileContent"), _names{QStringLiteral("kovo_privacy_regex"),
                                                             QStringLiteral("kovo_privacy_functions"),
                                                             QStringLiteral("functions"),
                                                             QStringLiteral("kovo_privacy_keys")}
{
}

NCACheckFileContent::~NCACheckFileContent() = default;

QString NCACheckFileContent::decodeUpToNul(const QByteArray& bytes)
{
    // The bytes "ab", NUL, "cd" give "ab"; without a NUL the whole array is decoded.
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

void NCACheckFileContent::process(NCASchedulerThread* thread)
{
    // Building a task fills the synced-files map under its lock.
    NCATask filler(thread->config, NCAContext());
    for (const QString& name : _names)
        doCheckFile(thread, name);
}

void NCACheckFileContent::doCheckFile(NCASchedulerThread* thread, const QString& name)
{
    const auto found = NCATask::_filesMap.constFind(name);
    // A name without a path is skipped quietly, whereas a file that cannot be opened throws and
    // ends the run before the remaining names.
    if (found == NCATask::_filesMap.constEnd())
        return;
    const QString path = found.value();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Failed to open file %1. %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    NCAFiles stored(name);
    stored.load(thread->connection);

    const QString diskText = decodeUpToNul(bytes);
    if (!isFileChanged(diskText, stored._lines))
        return;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Mismatch file content:" << path;
    NCAMismatchFileError event(&thread->config, thread->connection.Get());
    event._path = path;
    event._name = name;
    event._diskContent = diskText;
    event._dbContent = stored.getContentString();
    thread->eventDispatcher()->processEvent(event);
}

bool NCACheckFileContent::isFileChanged(const QString& diskText, const QStringList& storedLines) const
{
    return significantLines(diskText.split(QLatin1Char('\n'), Qt::KeepEmptyParts)) != significantLines(storedLines);
}
