#ifndef KSTRINGCLIENTDATA_H
#define KSTRINGCLIENTDATA_H

#include "KClientData.h"

#include <QtCore/QString>

/// A text attached to a bus event; the consumer deletes it through the base.
class KStringClientData : public KClientData
{
public:
    explicit KStringClientData(const QString& text) : _text(text) {}

    QString _text;
};

#endif // KSTRINGCLIENTDATA_H
