#ifndef KDBTESTSUPPORT_H
#define KDBTESTSUPPORT_H

// Shared by the database tests: a Qt application object (QtSql and the
// debug logs need the application name), the shared log capture, and a second
// process holding a lock.
#include "KDebug.h"
#include "TestLogCapture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

class KDbTestApp : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char arg0[] = "kdbtests";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("KovoDbTests"));
    }
};

/// A second process (the sqlite3 shell) that holds a lock on a database
/// file until the object goes. "BEGIN EXCLUSIVE;" blocks readers and
/// writers; "BEGIN; SELECT ..." only keeps writers from committing.
class SqliteLocker
{
public:
    SqliteLocker(const QString& file, const QString& lockSql)
    {
        _proc.start(QStringLiteral("sqlite3"), {file});
        _proc.waitForStarted();
        _proc.write((lockSql + QStringLiteral("\nSELECT 'locked';\n")).toUtf8());
        while (!_out.contains("locked") && _proc.waitForReadyRead(5000))
            _out += _proc.readAllStandardOutput();
    }
    ~SqliteLocker()
    {
        _proc.write("ROLLBACK;\n.quit\n");
        _proc.closeWriteChannel();
        _proc.waitForFinished(5000);
    }
    bool isLocked() const { return _out.contains("locked"); }

private:
    QProcess _proc;
    QByteArray _out;
};

#endif // KDBTESTSUPPORT_H
