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
    /// The source position is accepted from the throwing site and dropped.
    KException(const QString& message, const char* file, unsigned int line);
    explicit KException(const char* message);
    KException(const char* message, const char* file, unsigned int line);
    KException(const KException& other);
    ~KException() override;

    /// The message as Latin-1. The source position given at construction is
    /// not part of it: messages reach operators, who need the file and the
    /// problem, not our source. The text is cached, so the pointer lives as
    /// long as the exception.
    const char* what() const noexcept override;

private:
    KException& operator=(const KException&) = delete;

    QString _message;
    // what() is const for the standard interface but fills the cache on first use.
    mutable QByteArray _local8Bit;
};

#endif // KEXCEPTION_H
