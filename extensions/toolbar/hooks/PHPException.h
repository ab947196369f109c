#ifndef PHPEXCEPTION_H
#define PHPEXCEPTION_H

#include "kovo_types.h"

#include <QtCore/QByteArray>

/// The record of a thrown PHP exception handed to the exception callbacks:
/// its class, message and code, and when it was built.
class PHPException
{
public:
    explicit PHPException(kval* exception);
    explicit PHPException(kovo_object* object);
    virtual ~PHPException();
    PHPException(const PHPException&) = delete;
    PHPException& operator=(const PHPException&) = delete;

    void initialize(kovo_object* object);

    const char* getClassType() const;
    const QByteArray& getErrorCode() const { return _errorCode; }
    const QByteArray& getErrorMessage() const { return _errorMessage; }
    qint64 getCreatedAt() const { return _createdAt; }

private:
    QByteArray _errorMessage;
    kovo_string* _classType = nullptr;
    QByteArray _errorCode;
    qint64 _createdAt = 0;
};

#endif // PHPEXCEPTION_H
