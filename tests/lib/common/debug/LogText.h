#ifndef LOGTEXT_H
#define LOGTEXT_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QTemporaryDir>

#include "KDebug.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

/// Byte-exact comparison of log text with a pattern in which %T stands for a
/// time stamp "dd.MM.yyyy hh:mm:ss" and %M for "dd.MM.yyyy hh:mm:ss.zzz".
/// Each stamp is read from the text itself and must lie within [from, to].
inline ::testing::AssertionResult matchesLog(const QByteArray& actual, const QByteArray& pattern, const QDateTime& from,
                                             const QDateTime& to)
{
    QByteArray expected;
    for (int i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 'T' || pattern[i + 1] == 'M')) {
            const bool millis = pattern[i + 1] == 'M';
            const QString format = millis ? QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz") : QStringLiteral("dd.MM.yyyy hh:mm:ss");
            const QByteArray stamp = actual.mid(expected.size(), format.size());
            const QDateTime when = QDateTime::fromString(QString::fromLatin1(stamp), format);
            const QDateTime earliest = millis ? from : from.addMSecs(-from.time().msec());
            if (!when.isValid() || when < earliest || when > to)
                return ::testing::AssertionFailure() << "bad time stamp '" << stamp.constData() << "' at offset "
                                                     << expected.size() << " in:\n" << actual.constData();
            expected += stamp;
            ++i;
        } else {
            expected += pattern[i];
        }
    }
    if (expected != actual)
        return ::testing::AssertionFailure() << "expected:\n[" << expected.constData() << "]\nactual:\n["
                                             << actual.constData() << "]";
    return ::testing::AssertionSuccess();
}

/// A test with one named stream on a fresh file, unregistered at the end.
class LogFileTest : public ::testing::Test
{
protected:
    void openStream(const char* name)
    {
        ASSERT_TRUE(_dir.isValid());
        _path = _dir.filePath(QString::fromLatin1(name) + QStringLiteral(".log"));
        _log = KDebug::registerStream(name, _path.toLocal8Bit().constData());
        ASSERT_GE(_log.getId(), 2);
        _from = QDateTime::currentDateTime();
    }
    void TearDown() override { KDebug::unregisterStream(_log); }
    ::testing::AssertionResult logIs(const QByteArray& pattern)
    {
        return matchesLog(TestFiles::read(_path), pattern, _from, QDateTime::currentDateTime());
    }

    QTemporaryDir _dir;
    QString _path;
    KDebug::StreamId _log;
    QDateTime _from;
};

#endif // LOGTEXT_H
