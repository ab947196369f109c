#include "KMProcessorContext.h"

#include "KException.h"

QVariant KMProcessorContext::get(int key) const
{
    const const_iterator it = constFind(key);
    if (it == constEnd() || it->isNull())
        throw KException(QStringLiteral("Context doesn't contain key: %1").arg(key));
    return *it;
}
