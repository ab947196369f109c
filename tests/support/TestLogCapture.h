#ifndef TESTLOGCAPTURE_H
#define TESTLOGCAPTURE_H

#include "KDebug.h"
#include "TestFiles.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

/// A log stream at the highest verbosity writing into a private temporary file,
/// so a test can check what code logged. Header-only: tests that use it link
/// the logging library themselves.
class TestLogCapture
{
public:
    TestLogCapture()
        : _path(_dir.filePath(QStringLiteral("capture.log"))),
          _id(KDebug::registerStream("capture", QFile::encodeName(_path).constData()))
    {
        KDebug::setDebugLevel(_id, KDebug::KDBG3);
    }
    ~TestLogCapture() { KDebug::unregisterStream(_id); }
    TestLogCapture(const TestLogCapture&) = delete;
    TestLogCapture& operator=(const TestLogCapture&) = delete;

    KDebug::StreamId id() const { return _id; }
    /// Everything written so far.
    QString text() const { return QString::fromUtf8(TestFiles::read(_path)); }
    /// The lines written so far that hold `needle`.
    QStringList linesWith(const QString& needle) const
    {
        QStringList result;
        for (const QString& line : text().split(QLatin1Char('\n')))
            if (line.contains(needle))
                result << line;
        return result;
    }

private:
    QTemporaryDir _dir;
    QString _path;
    KDebug::StreamId _id;
};

#endif // TESTLOGCAPTURE_H
