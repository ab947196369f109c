#ifndef JQEXECUTIONLIST_H
#define JQEXECUTIONLIST_H

#include "JqQueueInfo.h"

#include <QtCore/QList>
#include <QtCore/QString>

/// The queues of a scheduling round in their order, each with the number of
/// jobs the round may still start from it.
class JqExecutionList
{
public:
    struct Item : JqQueueInfo
    {
        int free = 0;
    };

    void push_back(const Item& item) { _items.append(item); }
    const QList<Item>& items() const { return _items; }
    /// "[ name:free ...]".
    QString toString() const;

private:
    QList<Item> _items;
};

#endif // JQEXECUTIONLIST_H
