#ifndef TESTZOMBIE_H
#define TESTZOMBIE_H

#include "TestFiles.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

/// A child of the test that has ended under the given name and is not reaped
/// until this object goes: a zombie, as a daemon is between its end and its
/// reaper's wait (signals still reach its pid).
class TestZombie
{
public:
    explicit TestZombie(const char* name)
    {
        _pid = ::fork();
        if (_pid == 0) {
            ::prctl(PR_SET_NAME, name, 0, 0, 0);
            ::_exit(0);
        }
        if (_pid < 0) {
            _pid = 0;
            return;
        }
        TestWait::waitUntil([this] { return TestFiles::processHasEnded(_pid); }, 30000, 10);
    }
    ~TestZombie()
    {
        if (_pid > 0)
            ::waitpid(_pid, nullptr, 0);
    }
    TestZombie(const TestZombie&) = delete;
    TestZombie& operator=(const TestZombie&) = delete;

    /// Its pid once it has ended, else 0.
    pid_t pid() const { return _pid > 0 && TestFiles::processHasEnded(_pid) ? _pid : 0; }

private:
    pid_t _pid = 0;
};

#endif // TESTZOMBIE_H
