#include "KDScratchSweeper.h"

#include "KDCommon.h"
#include "KDPackageHandler.h"
#include "KException.h"
#include "KFileUtils.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

KDScratchSweeper::~KDScratchSweeper()
{
    if (_lockFd >= 0)
        ::close(_lockFd);
}

int KDScratchSweeper::start(const QString& tempDir, bool removeLeftovers)
{
    // Without a temporary directory there is nothing of ours to find.
    if (_lockFd >= 0 || tempDir.isEmpty())
        return 0;
    const QString base = tempDir + QStringLiteral("/apd");
    // The folder lies in the shared temporary directory: it is the daemon's
    // alone, so that nobody else can rename or replace what is unpacked in
    // it; anything else at its name is replaced.
    QString problem;
    if (!KFileUtils::ensureOwnDirectory(base, 0700, unsigned(-1), &problem))
        throw KException(QStringLiteral("Cannot use the scratch folder %1: %2").arg(base, problem));
    const QByteArray path = QFile::encodeName(base + QStringLiteral("/.apd.lock"));
    _lockFd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (_lockFd < 0) {
        kDebugWarning(KD_LOG) << "Cannot open" << path << ":" << std::strerror(errno)
                              << "- package leftovers of earlier runs stay";
        return 0;
    }
    int removed = 0;
    if (::flock(_lockFd, LOCK_EX | LOCK_NB) == 0) {
        if (removeLeftovers)
            removed = KDPackageHandler::removeLeftovers(tempDir);
        else
            kDebug1(KD_LOG) << "Package leftovers of earlier runs are kept (kovo_deployment.create_env_file)";
    } else {
        kDebug1(KD_LOG) << "Another apd works in" << base << "- its package files stay";
    }
    // Shared from now on, so that an apd started later leaves this one's files alone.
    while (::flock(_lockFd, LOCK_SH) != 0 && errno == EINTR) {
    }
    return removed;
}
