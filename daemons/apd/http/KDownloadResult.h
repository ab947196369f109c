#ifndef KDOWNLOADRESULT_H
#define KDOWNLOADRESULT_H

#include <QtCore/QString>

/// Where one package download stands; copied whole into its row of
/// deployment_downloads. An empty result has empty texts and zeros.
struct KDownloadResult
{
    /// The URL the download was started with, kept across redirects.
    QString url;
    /// Bytes received and expected by the current request (-1: unknown).
    qint64 downloaded = 0;
    qint64 total = 0;
    /// Absolute path of the target file.
    QString path;
    /// One of KDownloadThread's DOWNLOAD_STATUS_* codes.
    qint32 status = 0;
    /// Why the download failed; empty otherwise.
    QString message;
    /// Seconds since the epoch when the current request was sent.
    qint64 startTime = 0;

    bool operator==(const KDownloadResult& other) const;
};

#endif // KDOWNLOADRESULT_H
