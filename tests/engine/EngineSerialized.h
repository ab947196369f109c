#ifndef ENGINESERIALIZED_H
#define ENGINESERIALIZED_H

// The serializer's text of a value, for the engine's own tests.

#include "kovo_engine.h"

#include <string>

inline std::string serialized(kval *v)
{
    smart_str buf = {nullptr, 0};
    php_serialize_data_t state;
    PHP_VAR_SERIALIZE_INIT(state);
    php_var_serialize(&buf, v, &state);
    PHP_VAR_SERIALIZE_DESTROY(state);
    kovo_string *s = smart_str_extract(&buf);
    std::string r = s ? std::string(s->val, s->len) : std::string();
    if (s) {
        kovo_string_release(s);
    }
    return r;
}

#endif // ENGINESERIALIZED_H
