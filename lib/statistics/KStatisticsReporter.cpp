#include "KStatisticsReporter.h"

#include "KStatisticsRecordList.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryFile>
#include <QtCore/QThread>

#include <unistd.h>

namespace {

const int kRenameAttempts = 10;
const unsigned long kRenamePauseMs = 500;

} // namespace

KStatisticsReporter::KStatisticsReporter(const QByteArray& dataDirectory, qint64 intervalSeconds,
                                         KDebug::StreamId stream)
    : list(nullptr)
    , dataDir(dataDirectory)
    , streamId(stream)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    list = new KStatisticsRecordList(intervalSeconds > 0 ? now - now % intervalSeconds : now);
    doInitialize();
}

KStatisticsReporter::~KStatisticsReporter()
{
    delete list;
}

void KStatisticsReporter::setList(KStatisticsRecordList* newList)
{
    if (newList == list)
        return;
    delete list;
    list = newList;
}

void KStatisticsReporter::send()
{
    if (!list)
        return;
    if (list->records.isEmpty()) {
        setList(nullptr);
        return;
    }
    kDebug3(streamId) << "KStatisticsReporter::send(): writing " << list->records.size() << "records";
    const QByteArray content = list->toByteArray();
    setList(nullptr);

    const QString directory = QFile::decodeName(dataDir);
    QTemporaryFile file(directory + QStringLiteral("/XXXXXX"));
    if (!file.open()) {
        kDebugError(streamId) << "Failed to send statistics report (open error):" << file.errorString();
        return;
    }
    file.setAutoRemove(false);
    // The deployment daemon reads the file and removes it through the
    // directory; no other user may read it, nor forge this node's figures by
    // rewriting it. Set explicitly, whatever our umask says.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    const QString temporaryPath = file.fileName();
    kDebug3(streamId) << "Writing record file into:" << temporaryPath;
    // On disk before the rename publishes it: after a crash a reader finds
    // either the whole report or none.
    if (file.write(content) != content.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        // A cut-off report is never published: the reader would reject it.
        kDebugError(streamId) << "Error writing stats file" << temporaryPath << "." << file.errorString();
        file.close();
        QFile::remove(temporaryPath);
        return;
    }
    file.close();

    const QString finalPath =
        directory + QLatin1Char('/') + QFileInfo(temporaryPath).baseName() + QLatin1Char('.') + QStringLiteral("kstat");
    kDebug3(streamId) << "Renaming temporary file:" << temporaryPath << "to" << finalPath;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        // A file of the final name is never replaced: it holds another
        // report that no reader has taken yet.
        QFile temporary(temporaryPath);
        if (temporary.rename(finalPath))
            return;
        const QString error = temporary.errorString();
        if (QFileInfo::exists(finalPath))
            continue;
        if (attempt == kRenameAttempts)
            kDebugError(streamId) << "Error renaming temporary file:" << temporaryPath << "to" << finalPath << "."
                                  << error;
        else
            QThread::msleep(kRenamePauseMs);
    }
}
