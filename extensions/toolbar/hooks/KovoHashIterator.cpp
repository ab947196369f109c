#include "KovoHashIterator.h"

KovoHashIterator::KovoHashIterator(kovo_hash_table* hash) : _hash(hash)
{
    if (_hash)
        kovo_hash_internal_pointer_reset_ex(_hash, &_pos);
}

bool KovoHashIterator::next(Key& key, kval** value)
{
    if (!_hash)
        return false;
    kval* data = kovo_hash_get_current_data_ex(_hash, &_pos);
    if (!data)
        return false;
    kovo_string* str = nullptr;
    kovo_ulong index = 0;
    const int type = kovo_hash_get_current_key_ex(_hash, &str, &index, &_pos);
    if (type == KOVO_HASH_KEY_IS_STRING && str) {
        key.str = QByteArray(KSTR_VAL(str), int(KSTR_LEN(str)));
        key.isString = true;
    } else if (type == KOVO_HASH_KEY_IS_LONG) {
        key.index = index;
        key.isString = false;
    }
    if (value)
        *value = data;
    kovo_hash_move_forward_ex(_hash, &_pos);
    return true;
}

bool KovoHashIterator::next(Key& key)
{
    return next(key, nullptr);
}
