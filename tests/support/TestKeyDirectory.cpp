// Linked into every test program: while its tests run, the process keys its
// System V semaphores (and puts its daemons' pid files) in a directory of its
// own, and removes what is keyed there when they are done. Key files in the
// shared temporary directory are met by every other test process on the
// machine: one removes the semaphore another still uses, and whatever is
// left when a key file is unlinked stays in the kernel for good.
#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace
{
/// Made when the tests start, not at load: listing the tests (as ctest's
/// discovery does) runs none and must leave no directory behind. Removed
/// after the last test, while Qt is still whole.
class KeyDirectoryEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // A directory chosen by whoever started the process (a test running
        // another test program) is kept: its owner removes what is in it.
        if (qEnvironmentVariableIsSet("KOVO_TMPDIR"))
            return;
        QByteArray path = QFile::encodeName(QDir::tempPath()) + "/kovo-test-keys.XXXXXX";
        if (!::mkdtemp(path.data()))
            return;
        qputenv("KOVO_TMPDIR", path);
        _dir = QFile::decodeName(path);
        _owner = ::getpid();
    }
    void TearDown() override
    {
        if (_dir.isEmpty() || ::getpid() != _owner)
            return;
        TestFiles::removeSemaphoresKeyedIn(_dir);
        QDir(_dir).removeRecursively();
        _dir.clear();
    }

private:
    QString _dir;
    pid_t _owner = -1;
};

// gtest owns and deletes the environment.
::testing::Environment* const keyDirectory = ::testing::AddGlobalTestEnvironment(new KeyDirectoryEnvironment);
} // namespace
