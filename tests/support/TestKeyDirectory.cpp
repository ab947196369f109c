// Linked into every test program: the process keys its System V semaphores
// (and puts its daemons' pid files) in a directory of its own, and removes
// what is keyed there when its tests are done. Key files in the shared
// temporary directory are met by every other test process on the machine:
// one removes the semaphore another still uses, and whatever is left when a
// key file is unlinked stays in the kernel for good.
#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace
{
/// Cleans up after the last test, while Qt is still whole (at exit its
/// statics may already be gone).
class KeyDirectoryEnvironment : public ::testing::Environment
{
public:
    explicit KeyDirectoryEnvironment(const QString& dir) : _dir(dir), _owner(::getpid()) {}
    void TearDown() override
    {
        if (::getpid() != _owner)
            return;
        TestFiles::removeSemaphoresKeyedIn(_dir);
        QDir(_dir).removeRecursively();
    }

private:
    QString _dir;
    pid_t _owner;
};

bool makeKeyDirectory()
{
    // A directory chosen by whoever started the process (a test running
    // another test program) is kept: its owner removes what is in it.
    if (qEnvironmentVariableIsSet("KOVO_TMPDIR"))
        return false;
    QByteArray path = QFile::encodeName(QDir::tempPath()) + "/kovo-test-keys.XXXXXX";
    if (!::mkdtemp(path.data()))
        return false;
    qputenv("KOVO_TMPDIR", path);
    ::testing::AddGlobalTestEnvironment(new KeyDirectoryEnvironment(QFile::decodeName(path)));
    return true;
}

const bool keyDirectoryMade = makeKeyDirectory();
} // namespace
