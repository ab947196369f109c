#ifndef KDCOMMON_H
#define KDCOMMON_H

#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The log stream of the deployment-model and virtual-host code: standard
/// error until the daemon's configuration points it at the daemon's log.
extern KDebug::StreamId KD_LOG;

/// Bytes of a name or word read as UTF-8 up to the first zero byte.
inline QString kdUtf8UpToNul(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

/// An empty text for a null one: Qt binds a null text as SQL NULL, which a
/// NOT NULL text column refuses.
inline QString kdNotNull(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

#endif // KDCOMMON_H
