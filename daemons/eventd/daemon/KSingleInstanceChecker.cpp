#include "KSingleInstanceChecker.h"

#include "KDebug.h"
#include "KGlobals.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

KSingleInstanceChecker::KSingleInstanceChecker(const QString& name) : _name(name), _fd(-1)
{
    _filePath = QStringLiteral("%1/%2").arg(KGlobals::tempDirectory(), name);
    if (qEnvironmentVariableIsSet("INSTALLATION_UID"))
        _filePath += QString::fromLocal8Bit(qgetenv("INSTALLATION_UID"));

    // The directory may be world-writable: never follow a link planted at the
    // path, and set the mode through the descriptor, not the name.
    _fd = ::open(QFile::encodeName(_filePath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (_fd == -1) {
        KLOG(KDebug::STDERR, KDebug::KERROR) << "KSingleInstanceChecker:: Failed to open lock file:" << _filePath << "("
                                             << std::strerror(errno) << ")";
        return;
    }
    ::fchmod(_fd, 0660);
}

KSingleInstanceChecker::~KSingleInstanceChecker()
{
    if (_fd != -1)
        ::close(_fd);
    _fd = -1;
}

bool KSingleInstanceChecker::markAsRunning()
{
    if (_fd == -1) {
        KLOG(KDebug::STDERR, KDebug::KERROR)
            << "KSingleInstanceChecker::markAsRunning: invalid file descriptor (-1) for file " << _filePath
            << ", returning success";
        return true;
    }
    if (::flock(_fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK)
        return false;
    KLOG(KDebug::STDERR, KDebug::KERROR) << "KSingleInstanceChecker::markAsRunning: flock failed on file "
                                         << _filePath << "(" << std::strerror(errno) << ")";
    return true;
}
