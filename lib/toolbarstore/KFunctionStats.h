#ifndef KFUNCTIONSTATS_H
#define KFUNCTIONSTATS_H

#include <QtCore/QByteArray>

/// Call statistics of one function in one request, kept by the toolbar store.
class KFunctionStats
{
public:
    /// "scope::name", or the name alone for a plain function: the key of the
    /// store's statistics map.
    QByteArray getFullName() const;

    QByteArray _functionName;
    QByteArray _functionScope;
    QByteArray _fileName;
    int _line = 0;
    int _calls = 0;
    qint64 _exclusiveElapsed = 0; // microseconds
    qint64 _inclusiveElapsed = 0; // microseconds
};

#endif // KFUNCTIONSTATS_H
