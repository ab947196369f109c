#include "KDiskStorage.h"

#include "KDeleteThread.h"
#include "KException.h"
#include "KFileSystemImpl.h"
#include "KFileTimeStamp.h"
#include "KMD5.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const KDiskStorage::TMP_PREFIX = "_T_";

namespace
{
const int PathCacheSize = 1000;
const long LockOnExpireSeconds = 120;
const int MaxTemplateLength = 1023;

/// mkdir -p with the default mode; false with errno set.
bool makeDirectories(const QByteArray& path)
{
    for (int slash = path.indexOf('/', 1); ; slash = path.indexOf('/', slash + 1)) {
        const QByteArray prefix = slash < 0 ? path : path.left(slash);
        if (::mkdir(prefix.constData(), 0777) != 0 && errno != EEXIST)
            return false;
        if (slash < 0)
            break;
    }
    struct stat info;
    if (::stat(path.constData(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

quint32 stringHash(const QByteArray& bytes)
{
    quint32 hash = 0;
    for (char c : bytes)
        hash = hash * 31 + quint32(static_cast<unsigned char>(c));
    return hash;
}

/// `digits` decimal digits of v, least significant first.
QByteArray reversedDigits(quint32 v, int digits)
{
    QByteArray out;
    for (int i = 0; i < digits; ++i) {
        out += char('0' + v % 10);
        v /= 10;
    }
    return out;
}

/// One file-name component that names neither the directory nor its parent.
bool isComponent(const QByteArray& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0') &&
           name.size() <= 255;
}

QByteArray systemError()
{
    return QByteArray(std::strerror(errno));
}
} // namespace

KDiskStorage::KDiskStorageInit::KDiskStorageInit(long dirDepthLevel, const QByteArray& dirSavePath, int lockOnExpire,
                                                 const QByteArray& identifier, bool md5Key)
    : m_dirDepthLevel(dirDepthLevel), m_dirSavePath(dirSavePath), m_lockOnExpire(lockOnExpire != 0),
      m_identifier(identifier), m_md5Key(md5Key)
{
}

KDiskStorage::KDiskStorage(const KDiskStorageInit& initData)
    : m_pathCache(PathCacheSize), m_savePath(initData.getDirSavePath()), m_baseDir(m_savePath + "/KovoDiskStorageDir"),
      m_depthLevel(initData.getDirDepthLevel()), m_lockOnExpireEnabled(initData.getLockOnExpire()),
      m_filesystem(new KFileSystemImpl), m_initData(initData)
{
    if (!makeDirectories(m_baseDir))
        throw KException(QStringLiteral("Unable to create storage directory: %1. %2")
                             .arg(QFile::decodeName(m_baseDir), QString::fromLocal8Bit(systemError())));
}

KDiskStorage::~KDiskStorage()
{
    // Tasks not joined by shutdown: their pass has run already.
    qDeleteAll(m_threads);
}

QByteArray KDiskStorage::genKey(const QByteArray& key) const
{
    return m_initData.getMd5Key() ? KMD5::hash(key) : key;
}

QByteArray KDiskStorage::pathFromKey(const QByteArray& ns, const QByteArray& name)
{
    if (!m_initData.getMd5Key()) {
        QByteArray path;
        path.reserve(ns.size() + 7);
        path += '/';
        if (!ns.isEmpty()) {
            path += ns;
            path += '/';
        }
        if (m_depthLevel != 0 && !name.isEmpty()) {
            path.append(name.constData(), 1);
            path += '/';
        }
        if (m_depthLevel > 1 && name.size() > 1) {
            path.append(name.constData(), 2);
            path += '/';
        }
        return path;
    }
    const quint32 hk = stringHash(name);
    m_pairKey = qMakePair(ns, hk);
    if (const QByteArray* cached = m_pathCache.object(m_pairKey))
        return *cached;
    QByteArray digits;
    if (m_depthLevel == 1)
        digits = '/' + reversedDigits(hk, 4) + '/';
    else if (m_depthLevel == 2)
        digits = '/' + reversedDigits(hk & 0x1FFFF, 2) + '/' + reversedDigits(hk >> 16, 2) + '/';
    else
        digits = "/";
    const QByteArray path = (ns.isEmpty() ? QByteArray() : '/' + ns) + digits;
    m_pathCache.insert(m_pairKey, new QByteArray(path), 1);
    return path;
}

bool KDiskStorage::isLastEntry(const QByteArray& ns, const QByteArray& key) const
{
    return !m_lastKey.isEmpty() && key == m_lastKey && ns == m_lastNs;
}

QByteArray KDiskStorage::entryPath(const QByteArray& ns, const QByteArray& key)
{
    const bool last = isLastEntry(ns, key);
    if (last && !m_lastPath.isEmpty())
        return m_lastPath;
    const QByteArray name = genKey(key);
    const QByteArray dir = pathFromKey(ns, name);
    QByteArray path;
    path.reserve(m_baseDir.size() + dir.size() + name.size());
    path += m_baseDir;
    path += dir;
    path += name;
    if (last)
        m_lastPath = path;
    return path;
}

bool KDiskStorage::checkNames(const QByteArray& ns, const QByteArray& key)
{
    if (!key.isEmpty() && isLastEntry(ns, key))
        return true;
    if (!ns.isEmpty() && !isComponent(ns)) {
        setLastError(WrongParameter, "Invalid namespace: " + ns);
        return false;
    }
    // A plain name's first two characters are a directory too: ".." there
    // would climb out of the namespace.
    const QByteArray name = key.isNull() ? QByteArray() : genKey(key);
    if (!key.isNull() && (!isComponent(name) || name.startsWith(".."))) {
        setLastError(WrongParameter, "Invalid key: " + key);
        return false;
    }
    if (!key.isEmpty()) {
        m_lastNs = ns;
        m_lastKey = key;
        m_lastPath.clear();
    }
    return true;
}

long KDiskStorage::checkTTL(const QByteArray& file) const
{
    struct stat info;
    if (::stat(file.constData(), &info) != 0 || info.st_size <= 0 || info.st_mtime < 0)
        return -1;
    return info.st_mtime > std::time(nullptr) ? long(info.st_mtime) : -1;
}

long KDiskStorage::checkAndFixTTL(const QByteArray& file)
{
    struct stat info;
    if (::stat(file.constData(), &info) != 0)
        return -1;
    return checkAndFixTTL(file, info);
}

long KDiskStorage::checkAndFixTTL(const QByteArray& file, const struct stat& info)
{
    if (info.st_size == 0) {
        kDebugWarning(KDeleteThread::errorStream()) << "KDiskStorage::checkAndFixTTL(): 0 file size";
        return -1;
    }
    if (info.st_mtime < 0)
        return -1;
    const time_t now = std::time(nullptr);
    if (info.st_mtime > now)
        return long(info.st_mtime);
    // The first reader of an expired entry regenerates it; the others keep
    // the old value for a while.
    if (m_lockOnExpireEnabled)
        KFileTimeStamp::setFileTimeStamp(file.constData(), now + LockOnExpireSeconds);
    return -1;
}

bool KDiskStorage::insert(const QByteArray& ns, const QByteArray& key, const char* buffer, size_t bufferLen, bool&,
                          long ttl, bool bInsertOnlyIfNotExist)
{
    clearLastError();
    if (key.isEmpty()) {
        setLastError(EmptyKey, "Cannot use empty key");
        return false;
    }
    if (!buffer || bufferLen == 0) {
        setLastError(WrongParameter, "Empty Pointer");
        return false;
    }
    if (!checkNames(ns, key))
        return false;
    // The expiry first: a refused lifetime writes nothing and keeps the old entry.
    const long expiry = getTTLToWrite(ttl);
    if (expiry < 0) {
        setLastError(TTLError, "Failed to set the time to live parameter");
        return false;
    }
    const QByteArray name = genKey(key);
    const QByteArray dir = m_filesystem->makePath(m_baseDir, pathFromKey(ns, name));
    if (dir.isEmpty()) {
        setLastError(CreateFileError,
                     QStringLiteral("Could not create path to the key. Key=[%1]. Hash=[%2]. NS=[%3]")
                         .arg(QString::fromLocal8Bit(key), QString::fromLocal8Bit(name), QString::fromLocal8Bit(ns))
                         .toLocal8Bit());
        return false;
    }
    const QByteArray file = dir + '/' + name;
    if (bInsertOnlyIfNotExist && checkTTL(file) != -1)
        return false;

    QByteArray pattern = dir + '/' + TMP_PREFIX + QByteArray::number(qint64(::getpid())) + "XXXXXX";
    pattern.truncate(MaxTemplateLength);
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        setLastErrorWithErrno(WriteError, "Failed to open new file " + pattern + " in the storage path.");
        return false;
    }
    if (m_filesystem->fullWrite(fd, buffer, bufferLen) != bufferLen) {
        setLastErrorWithErrno(WriteError, "Failed to write the entire data into the disk");
        ::close(fd);
        ::unlink(pattern.constData());
        return false;
    }
    ::close(fd);
    // The expiry goes on before the rename, and the rename replaces the old
    // entry in one step: readers see the old entry or the new one, never a
    // gap or a fresh file that looks expired, and a failed rename loses nothing.
    KFileTimeStamp::setFileTimeStamp(pattern.constData(), time_t(expiry));
    errno = 0;
    if (::rename(pattern.constData(), file.constData()) != 0) {
        setLastErrorWithErrno(WriteError, "Failed to rename " + pattern + " to " + file);
        ::unlink(pattern.constData());
        return false;
    }
    return true;
}

bool KDiskStorage::insert(const QByteArray& ns, const QByteArray& key, const QByteArray& value, bool& cacheCleared,
                          long ttl, bool bInsertOnlyIfNotExist)
{
    return insert(ns, key, value.constData(), size_t(value.size()), cacheCleared, ttl, bInsertOnlyIfNotExist);
}

char* KDiskStorage::value(const QByteArray& ns, const QByteArray& key, size_t* bufferLen)
{
    clearLastError();
    if (key.isEmpty()) {
        setLastError(EmptyKey, "Cannot use empty key");
        return nullptr;
    }
    if (!bufferLen) {
        setLastError(WrongParameter, "Empty Pointer");
        return nullptr;
    }
    *bufferLen = 0;
    if (!checkNames(ns, key))
        return nullptr;
    const QByteArray file = entryPath(ns, key);
    kDebug3(KDeleteThread::errorStream()) << "Loading file" << file;
    // The expiry is checked on the status of the file opened for the read:
    // a stat of the name first would cost every hit one system call more.
    const int fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_size > 0
        && size_t(info.st_size) <= KFileSystemImpl::MaxLength) {
        if (checkAndFixTTL(file, info) < 0) {
            ::close(fd);
            return nullptr;
        }
        const size_t length = size_t(info.st_size);
        char* buffer = static_cast<char*>(std::malloc(length));
        if (buffer && m_filesystem->fullRead(fd, buffer, length) == length) {
            ::close(fd);
            *bufferLen = length;
            return buffer;
        }
        std::free(buffer);
    }
    if (fd >= 0)
        ::close(fd);
    // Anything else the way it always went, with its log lines.
    if (checkAndFixTTL(file) < 0)
        return nullptr;
    char* buffer = m_filesystem->readFromFile(file.constData(), bufferLen);
    if (!buffer)
        kDebugError(KDeleteThread::errorStream()) << __FILE__ ":" << __LINE__ << systemError();
    return buffer;
}

bool KDiskStorage::contains(const QByteArray& ns, const QByteArray& key, bool considerExpiration)
{
    clearLastError();
    if (key.isEmpty()) {
        setLastError(EmptyKey, "Cannot use empty key");
        return false;
    }
    if (!checkNames(ns, key))
        return false;
    const QByteArray file = entryPath(ns, key);
    if (considerExpiration)
        return checkTTL(file) != -1;
    struct stat info;
    return ::stat(file.constData(), &info) == 0;
}

long KDiskStorage::getLastModified(const QByteArray& ns, const QByteArray& key)
{
    clearLastError();
    if (key.isEmpty()) {
        setLastError(EmptyKey, "Cannot use empty key");
        return -1;
    }
    if (!checkNames(ns, key))
        return -1;
    return checkTTL(entryPath(ns, key));
}

bool KDiskStorage::remove(const QByteArray& ns, const QByteArray& key)
{
    clearLastError();
    if (key.isEmpty() || !checkNames(ns, key))
        return false;
    return KDeleteThread::safeDeleteFile(entryPath(ns, key), false);
}

bool KDiskStorage::clear(const QByteArray& ns)
{
    clearLastError();
    if (!checkNames(ns, QByteArray()))
        return false;
    const QByteArray dir = ns.isEmpty() ? m_baseDir : m_savePath + "/KovoDiskStorageDir/" + ns;
    struct stat info;
    if (::stat(dir.constData(), &info) != 0)
        return true;
    if (!m_filesystem->checkAccess(dir.constData())) {
        setLastErrorWithErrno(RenameError, "Kovo Cache storage save path is not writable");
        return false;
    }
    KDeleteThread* task = new KDeleteThread(dir);
    task->run();
    m_threads.append(task);
    return true;
}

void KDiskStorage::removeExpiredSubTree(const QString& dir)
{
    // Links are left alone: following one could reach outside the store.
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);
    const time_t now = std::time(nullptr);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName().startsWith(QLatin1String(TMP_PREFIX)))
            continue;
        const QByteArray path = QFile::encodeName(entry.filePath());
        if (entry.isDir()) {
            removeExpiredSubTree(entry.filePath());
            ::rmdir(path.constData()); // stays when not empty
            continue;
        }
        const time_t stamp = KFileTimeStamp::getFileTimeStamp(path.constData());
        if (stamp == time_t(-1) || now >= stamp)
            KDeleteThread::safeDeleteFile(path, true);
    }
}

void KDiskStorage::cleanExpiredEntries()
{
    removeExpiredSubTree(QFile::decodeName(m_baseDir));
}

int KDiskStorage::countFiles(const QString& dir) const
{
    int count = 0;
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QFileInfo& entry : entries)
        count += entry.isDir() && !entry.isSymLink() ? countFiles(entry.filePath()) : 1;
    return count;
}

int KDiskStorage::getEntriesCount(const QByteArray& ns)
{
    if (!ns.isEmpty() && !isComponent(ns))
        return 0;
    return countFiles(QFile::decodeName(m_savePath + "/KovoDiskStorageDir/" + ns));
}

void KDiskStorage::shutdown()
{
    for (KDeleteThread* task : m_threads) {
        task->join();
        delete task;
    }
    m_threads.clear();
}

void KDiskStorage::freeResult(char* result)
{
    std::free(result);
}

void KDiskStorage::setErrorStream(KDebug::StreamId stream)
{
    KDeleteThread::setErrorStream(stream);
}
