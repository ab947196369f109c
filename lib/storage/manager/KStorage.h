#ifndef KSTORAGE_H
#define KSTORAGE_H

#include "KDebug.h"

#include <QtCore/QByteArray>

#include <cstddef>
#include <ctime>

enum StorageType : qint32
{
    TypeShm = 1,
    TypeDisk = 2,
    TypeMax = 3
};

enum StorageErrorCode : qint32
{
    Success = 0,
    EmptyKey = 1,
    WriteError = 2,
    ReadFileError = 3,
    BadStorageType = 4,
    OutOfMemory = 5,
    FileRemoveError = 6,
    RenameError = 7,
    CreateDirError = 8,
    CreateFileError = 9,
    TTLError = 10,
    WrongParameter = 11,
    ClearError = 12,
    DeleteError = 13,
    LockError = 14
};

/// A store of namespaced keys with a time-to-live. Stores do not throw: a
/// failure is false or null with the last error set; a miss is no error.
class KStorage
{
public:
    KStorage();
    virtual ~KStorage();

    virtual bool insert(const QByteArray& ns, const QByteArray& key, const char* buffer, size_t bufferLen,
                        bool& cacheCleared, long ttl, bool bInsertOnlyIfNotExist) = 0;
    /// The stored bytes, handed back through freeResult, or null.
    virtual char* value(const QByteArray& ns, const QByteArray& key, size_t* bufferLen) = 0;
    virtual bool remove(const QByteArray& ns, const QByteArray& key) = 0;
    virtual bool clear(const QByteArray& ns) = 0;
    virtual bool contains(const QByteArray& ns, const QByteArray& key, bool considerExpiration) = 0;
    virtual StorageType getType() const = 0;
    virtual void loadNameSpaces(KDebug::StreamId LOG);
    virtual void shutdown();
    virtual void freeResult(char* result);
    virtual void setErrorStream(KDebug::StreamId stream) = 0;
    virtual int getEntriesCount(const QByteArray& ns) = 0;

    const QByteArray& getLastError() const { return m_errorMsg; }
    StorageErrorCode getErrorCode() const { return m_errorCode; }

    void setLastError(StorageErrorCode errorCode, const QByteArray& msg);
    /// `msg`, " : " and the system's text for errno.
    void setLastErrorWithErrno(StorageErrorCode errorCode, const QByteArray& msg);
    /// True while `expiry` (seconds since the epoch) lies after now.
    static bool validateTTL(qint64 expiry) { return validateTTL(expiry, qint64(std::time(nullptr))); }
    /// The same against `now`, for a caller that has read the clock already.
    static bool validateTTL(qint64 expiry, qint64 now) { return expiry > now; }
    /// Now plus `ttl` (0: one year of 31556926 s); -1 for a negative ttl or
    /// an expiry that does not fit.
    static long getTTLToWrite(long ttl) { return getTTLToWrite(ttl, long(std::time(nullptr))); }
    static long getTTLToWrite(long ttl, long now);

    static constexpr long DefaultTTL = 31556926;

protected:
    void clearLastError()
    {
        if (m_errorSet)
            setLastError(Success, QByteArray());
    }

    QByteArray m_errorMsg;
    StorageErrorCode m_errorCode;
    // Whether there is a code or a text to clear: every call starts by clearing.
    bool m_errorSet = false;
};

#endif // KSTORAGE_H
