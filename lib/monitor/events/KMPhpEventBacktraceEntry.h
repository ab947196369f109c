#ifndef KMPHPEVENTBACKTRACEENTRY_H
#define KMPHPEVENTBACKTRACEENTRY_H

#include <QtCore/QByteArray>

/// One frame of a PHP call stack.
class KMPhpEventBacktraceEntry
{
public:
    KMPhpEventBacktraceEntry(const QByteArray& fileName, quint16 line, const QByteArray& className,
                             const QByteArray& objectName, const QByteArray& functionName, qint8 depth, bool isStatic)
        : _fileName(fileName), _line(line), _className(className), _objectName(objectName), _functionName(functionName),
          _depth(depth), _static(isStatic)
    {
    }

    bool operator==(const KMPhpEventBacktraceEntry& other) const
    {
        return _fileName == other._fileName && _line == other._line && _className == other._className &&
               _objectName == other._objectName && _functionName == other._functionName && _depth == other._depth &&
               _static == other._static;
    }

    QByteArray _fileName;
    quint16 _line;
    QByteArray _className;
    QByteArray _objectName;
    QByteArray _functionName;
    qint8 _depth;
    bool _static;
};

#endif // KMPHPEVENTBACKTRACEENTRY_H
