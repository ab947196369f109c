#ifndef KMPROCESSORCONTEXT_H
#define KMPROCESSORCONTEXT_H

#include <QtCore/QHash>
#include <QtCore/QVariant>

/// Named values handed along a processing chain, by 32-bit key.
class KMProcessorContext : public QHash<int, QVariant>
{
public:
    virtual ~KMProcessorContext() = default;

    /// Replaces any earlier value of the key.
    void put(int key, const QVariant& value) { insert(key, value); }
    /// Throws KException "Context doesn't contain key: %1" when the key is
    /// absent or its value null.
    QVariant get(int key) const;
};

#endif // KMPROCESSORCONTEXT_H
