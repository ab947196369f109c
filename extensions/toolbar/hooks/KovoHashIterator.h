#ifndef KOVOHASHITERATOR_H
#define KOVOHASHITERATOR_H

#include "kovo_hash.h"

#include <QtCore/QByteArray>

/// A cursor over an engine hash table, from its first element.
class KovoHashIterator
{
public:
    /// The key of an element: a string key, or an integer key.
    struct Key {
        QByteArray str;
        kovo_ulong index = 0;
        bool isString = false;
    };

    explicit KovoHashIterator(kovo_hash_table* hash);

    /// False past the last element; otherwise the element's key and value,
    /// and the cursor moves on. A key holder keeps its value for an element without a key.
    bool next(Key& key, kval** value);
    bool next(Key& key);

private:
    kovo_hash_table* _hash;
    kovo_hash_position _pos = 0;
};

#endif // KOVOHASHITERATOR_H
