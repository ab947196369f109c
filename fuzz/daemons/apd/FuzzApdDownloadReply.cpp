// A package server's reply as the download loop of apd reads it: status,
// headers (Content-Length, Content-Disposition, a redirect's Location) and a
// body arriving in pieces, through a reply object that hands the loop exactly
// what the network layer would. The input: a first line "<status> <piece
// size> <network error> [stall]" (a stall: two inactivity checks without
// progress), header lines "Name: value" up to an empty line, and the body. Whatever they hold, the file stays in its per-host directory; a
// finished download holds the body as it came; a failed one leaves no file.
#include "KDCommon.h"
#include "KDownloadThread.h"
#include "KRequestEventLoop.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkReply>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
/// A reply whose metadata and bytes the target sets, as the network layer does.
class Reply : public QNetworkReply
{
public:
    // Unbuffered mode keeps QIODevice from holding a read-ahead copy, so each read goes straight
    // to readData and _pending is the one store of unread bytes.
    explicit Reply(const QUrl& url)
    {
        setUrl(url);
        setOperation(QNetworkAccessManager::GetOperation);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    void headerLine(const QByteArray& name, const QByteArray& value) { setRawHeader(name, value); }
    void attribute(QNetworkRequest::Attribute code, const QVariant& value) { setAttribute(code, value); }
    void fail(NetworkError code) { setError(code, QStringLiteral("network error %1").arg(int(code))); }
    // Only queues the bytes and emits no signal; the caller has to call the loop's readyRead()
    // afterwards for them to be noticed.
    void feed(const QByteArray& bytes) { _pending += bytes; }
    void finish() { setFinished(true); }

    // Sets the error and the finished flag but emits nothing, so a cancel from the code under test
    // shows only in the reply's state.
    void abort() override
    {
        fail(OperationCanceledError);
        setFinished(true);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _pending.size() + QNetworkReply::bytesAvailable(); }

protected:
    // Hands out at most what is pending: with 10 bytes queued and maxSize 4 it copies 4 and keeps
    // 6. An empty queue gives 0 rather than -1, meaning no data yet, not a failure.
    qint64 readData(char* data, qint64 maxSize) override
    {
        const int n = int(std::min<qint64>(maxSize, _pending.size()));
        std::memcpy(data, _pending.constData(), size_t(n));
        _pending.remove(0, n);
        return n;
    }

private:
    QByteArray _pending;
};

// Set in LLVMFuzzerInitialize, which has to run before the first input because the download
// directory's path is derived from it.
QTemporaryDir* work = nullptr;

void failWith(const char* what, const QString& detail)
{
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(detail));
    std::abort();
}

// Hidden and system entries are listed too, so a leftover dot file counts as a file. Directories
// do not, so an empty per-host directory is acceptable after a failure.
QStringList filesBelow(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    KD_LOG = KDebug::DEVNULL;
    work = new QTemporaryDir;
    return work->isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    // Without an empty line the whole input is head and the body is empty.
    const int headEnd = input.indexOf("\n\n");
    const QList<QByteArray> lines = input.left(headEnd < 0 ? input.size() : headEnd).split('\n');
    const QByteArray body = headEnd < 0 ? QByteArray() : input.mid(headEnd + 2);
    const QList<QByteArray> first = lines.value(0).simplified().split(' ');
    const int status = first.value(0).toInt();
    // At least 1, since a step of 0 would keep the feeding loop below from advancing; a missing or
    // non-numeric field reads as 0 and becomes 1.
    const int piece = std::max(1, std::min(first.value(1).toInt(), 1 << 16));
    const int networkError = first.value(2).toInt();

    const QString base = work->filePath(QStringLiteral("downloads"));
    QDir(base).removeRecursively();
    const QUrl url(QStringLiteral("http://packages.example/app-1.0.kpk"));
    {
        // The inner scope destroys the reply and the loop before the directory is removed at the
        // end.
        KRequestEventLoop loop(base, false);
        Reply reply(url);
        loop.setReply(&reply);
        reply.attribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        QByteArray location;
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines.at(i).left(colon).trimmed();
            const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
            reply.headerLine(name, value);
            if (name.compare("location", Qt::CaseInsensitive) == 0)
                location = value;
        }
        // The network layer names a 3xx reply's Location as its redirect target.
        if (status >= 300 && status < 400 && !location.isEmpty())
            reply.attribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));
        loop.metaDataChanged();

        const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
        // -1 is Qt's way of reporting an unknown total in download progress.
        const qint64 total = length.isValid() ? length.toLongLong() : -1;
        qint64 received = 0;
        // A 10-byte body with piece 4 arrives as 4, 4 and 2 bytes, with received at 4, 8 and 10.
        // Bytes are queued before readyRead(), and feeding ends once the loop reports itself
        // stopped.
        for (int at = 0; at < body.size() && !loop.isStopped(); at += piece) {
            const QByteArray bytes = body.mid(at, piece);
            reply.feed(bytes);
            received += bytes.size();
            loop.readyRead();
            loop.downloadProgress(received, total);
        }
        if (first.value(3) == "stall") {
            loop.timeout();
            loop.timeout();
        }
        if (networkError > 0 && networkError < 500) {
            // The reply carries the error before the loop is told, so a handler that asks the
            // reply sees the same code.
            reply.fail(QNetworkReply::NetworkError(networkError));
            loop.error(QNetworkReply::NetworkError(networkError));
        }
        reply.finish();
        loop.quit();

        const KDownloadResult result = loop.getResult();
        const QString host = base + QStringLiteral("/packages.example/");
        // cleanPath folds ".." segments before the prefix test, and the slash ending host keeps a
        // sibling such as "packages.example2" from matching.
        if (!result.path.isEmpty() && !QDir::cleanPath(result.path).startsWith(host))
            failWith("the file left its per-host directory", result.path);
        const QStringList files = filesBelow(base);
        if (result.status == KDownloadThread::DOWNLOAD_STATUS_FINISHED) {
            QFile file(result.path);
            if (!file.open(QIODevice::ReadOnly))
                failWith("a finished download has no file", result.path);
            if (file.readAll() != body)
                failWith("a finished download does not hold the body", result.path);
            // Comparing the full list also catches a second file, such as a partial copy left
            // beside the result.
            if (files != QStringList{QDir::cleanPath(result.path)} || result.downloaded != body.size())
                failWith("a finished download is not the one file it received", files.join(QLatin1Char(' ')));
        } else if (result.status == KDownloadThread::DOWNLOAD_STATUS_ERROR) {
            if (!files.isEmpty())
                failWith("a failed download left files", files.join(QLatin1Char(' ')));
        } else {
            failWith("a download ended neither finished nor failed", QString::number(result.status));
        }
    }
    QDir(base).removeRecursively();
    return 0;
}
