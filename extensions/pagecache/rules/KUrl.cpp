/*
 * Joins the URL's parts, each cut at its first zero byte, into one text that later calls reuse.
 */
#include "KUrl.h"

#include <QtCore/QString>

namespace
{
QString upToZero(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}
} // namespace

KUrl::~KUrl() = default;

QByteArray KUrl::toString() const
{
    if (_toString.isEmpty())
        _toString = QStringLiteral("%1://%2/%3").arg(upToZero(_schema), upToZero(_host), upToZero(_path)).toLocal8Bit();
    return _toString;
}
