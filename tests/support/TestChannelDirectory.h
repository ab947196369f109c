#ifndef TESTCHANNELDIRECTORY_H
#define TESTCHANNELDIRECTORY_H

#include "TestFiles.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

/// Points the channel sockets of this process at a private temporary
/// directory ($KOVO_TMPDIR) with an installation id ($INSTALLATION_UID), and
/// puts both variables back as they were when it goes, removing the
/// semaphores keyed in the directory.
class TestChannelDirectory
{
public:
    explicit TestChannelDirectory(const QByteArray& installationUid = "42")
        : _oldDir(qgetenv("KOVO_TMPDIR")), _oldUid(qgetenv("INSTALLATION_UID")),
          _hadDir(qEnvironmentVariableIsSet("KOVO_TMPDIR")), _hadUid(qEnvironmentVariableIsSet("INSTALLATION_UID"))
    {
        qputenv("KOVO_TMPDIR", QFile::encodeName(_dir.path()));
        qputenv("INSTALLATION_UID", installationUid);
    }
    ~TestChannelDirectory()
    {
        // The semaphores keyed here (log rotation's among them) would outlive
        // their key files.
        TestFiles::removeSemaphoresKeyedIn(_dir.path());
        restore("KOVO_TMPDIR", _hadDir, _oldDir);
        restore("INSTALLATION_UID", _hadUid, _oldUid);
    }
    TestChannelDirectory(const TestChannelDirectory&) = delete;
    TestChannelDirectory& operator=(const TestChannelDirectory&) = delete;

    QString path() const { return _dir.path(); }

private:
    static void restore(const char* name, bool had, const QByteArray& value)
    {
        if (had)
            qputenv(name, value);
        else
            qunsetenv(name);
    }

    QTemporaryDir _dir;
    QByteArray _oldDir;
    QByteArray _oldUid;
    bool _hadDir;
    bool _hadUid;
};

#endif // TESTCHANNELDIRECTORY_H
