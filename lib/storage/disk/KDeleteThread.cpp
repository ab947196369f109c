#include "KDeleteThread.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>

#include <cerrno>
#include <cstring>
#include <unistd.h>

KDebug::StreamId KDeleteThread::m_errorStream = KDebug::STDERR;

KDeleteThread::KDeleteThread(const QByteArray& root) : m_root(root)
{
    _name = QStringLiteral("thread");
}

KDeleteThread::~KDeleteThread() = default;

void KDeleteThread::run()
{
    removeSubTree(QDir(QFile::decodeName(m_root)));
}

void KDeleteThread::removeSubTree(const QDir& currentDir)
{
    // Files only, visible ones, links to directories not followed.
    QDirIterator it(currentDir.path(), QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        safeDeleteFile(QFile::encodeName(it.next()), true);
}

bool KDeleteThread::safeDeleteFile(const QByteArray& path, bool reportErrors)
{
    if (::unlink(path.constData()) == 0)
        return true;
    if (reportErrors)
        kDebugError(m_errorStream) << QStringLiteral("Failed to unlink %1. %2")
                                          .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

KDebug::StreamId KDeleteThread::errorStream()
{
    return m_errorStream;
}

void KDeleteThread::setErrorStream(KDebug::StreamId stream)
{
    m_errorStream = stream;
}
