#ifndef KVAL_WRAPPER_H
#define KVAL_WRAPPER_H

#include "kovo_value.h"

/// The owning holder of one engine value; undefined while empty.
class kval_wrapper
{
public:
    kval_wrapper() { KVAL_UNDEF(&z); }
    ~kval_wrapper()
    {
        if (!KV_IS_UNDEF(&z))
            kovo_val_release(&z);
    }
    kval_wrapper(const kval_wrapper&) = delete;
    kval_wrapper& operator=(const kval_wrapper&) = delete;

    kval* getKval() { return &z; }

    kval z;
};

#endif // KVAL_WRAPPER_H
