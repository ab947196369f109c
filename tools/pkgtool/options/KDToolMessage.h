#ifndef KDTOOLMESSAGE_H
#define KDTOOLMESSAGE_H

#include <QtCore/QString>

/// One diagnostic message of the tool, written to standard error when the
/// object dies: the streamed items are separated by one blank, except after
/// an item that ends with a line end; the message ends with one line end.
class KDToolMessage
{
public:
    KDToolMessage() = default;
    ~KDToolMessage();
    KDToolMessage(const KDToolMessage&) = delete;
    KDToolMessage& operator=(const KDToolMessage&) = delete;

    KDToolMessage& operator<<(const QString& item);
    KDToolMessage& operator<<(const char* item) { return *this << QString::fromUtf8(item); }
    KDToolMessage& operator<<(qint64 number) { return *this << QString::number(number); }

private:
    QString _text;
    bool _first = true;
};

#endif // KDTOOLMESSAGE_H
