#ifndef KEXCEPTION_H
#define KEXCEPTION_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <exception>

/// The exception thrown by the daemons and libraries for every failure that is
/// reported rather than returned. Thrown by value, caught as `KException&`;
/// never lets one cross into the PHP engine.
class KException : public std::exception
{
public:
    explicit KException(const QString& message);
    KException(const QString& message, const char* file, unsigned int line);
    explicit KException(const char* message);
    KException(const char* message, const char* file, unsigned int line);
    KException(const KException& other);
    ~KException() override;

    /// The message as Latin-1, prefixed once with "file:line " when a line is
    /// set. The text is cached, so the pointer lives as long as the exception.
    /// Libraries throw with their position; a daemon's own checks, whose
    /// texts operators read, throw with the message alone.
    const char* what() const noexcept override;

private:
    KException& operator=(const KException&) = delete;

    // what() is const for the standard interface but fills the cache on first use.
    mutable QString _message;
    mutable QByteArray _local8Bit;
    const char* _file;
    quint32 _line;
};

#endif // KEXCEPTION_H
