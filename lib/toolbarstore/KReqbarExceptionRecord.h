#ifndef KREQBAREXCEPTIONRECORD_H
#define KREQBAREXCEPTIONRECORD_H

#include <QtCore/QByteArray>

/// One exception the request raised, as the toolbar store keeps it.
class KReqbarExceptionRecord
{
public:
    QByteArray _errorMessage;
    QByteArray _classType;
    QByteArray _errorCode;
    QByteArray _file;
    int _line = -1;
    int _backtraceId = -1;
    qint64 _createdAt = 0; // seconds since the epoch
    qint64 _sequenceId = 0;
};

#endif // KREQBAREXCEPTIONRECORD_H
