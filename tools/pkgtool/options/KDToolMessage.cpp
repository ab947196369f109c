/*
 * Gathers the streamed items into one text and writes it in the local encoding when the object
 * dies, flushing at once.
 */
#include "KDToolMessage.h"

#include <cstdio>

KDToolMessage::~KDToolMessage()
{
    QByteArray bytes = _text.toLocal8Bit();
    if (!bytes.endsWith('\n'))
        bytes += '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

KDToolMessage& KDToolMessage::operator<<(const QString& item)
{
    if (!_first && !_text.endsWith(QLatin1Char('\n')))
        _text += QLatin1Char(' ');
    _text += item;
    _first = false;
    return *this;
}
