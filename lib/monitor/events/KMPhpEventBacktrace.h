#ifndef KMPHPEVENTBACKTRACE_H
#define KMPHPEVENTBACKTRACE_H

#include "KMPhpEventBacktraceEntry.h"

#include <QtCore/QList>

class QDataStream;
class QDomElement;

/// The PHP call stack of an event, outermost call last. Each frame added here
/// gets the depth list size + 1.
class KMPhpEventBacktrace : public QList<KMPhpEventBacktraceEntry>
{
public:
    void addBacktrace(const QByteArray& fileName, quint16 line, const QByteArray& className,
                      const QByteArray& objectName, const QByteArray& functionName, bool isStatic);

    void toByteArray(QDataStream& stream) const;
    /// Appends the frames read. A frame that the stream cannot deliver whole is
    /// not appended; returns false when the stream ended early or was corrupt.
    bool fromByteArray(QDataStream& stream);

    void toXml(QByteArray& xml) const;
    void fromXml(const QDomElement& element);
};

#endif // KMPHPEVENTBACKTRACE_H
