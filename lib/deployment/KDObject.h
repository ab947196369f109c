#ifndef KDOBJECT_H
#define KDOBJECT_H

#include <QtCore/QString>

/// Error codes of the deployment library's objects.
enum KD_ERROR_CODE { KD_ERROR_NO_ERROR = 0, KD_ERROR_UNKNOWN = 1 };

/// The text and code of the last error that a descriptor reader or a
/// package handler met.
class KDObject
{
public:
    QString _errorString;
    KD_ERROR_CODE _errorCode = KD_ERROR_NO_ERROR;
};

#endif // KDOBJECT_H
