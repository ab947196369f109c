#ifndef PHPFUNCTION_H
#define PHPFUNCTION_H

#include "kovo_types.h"

/// The hook layer's record of one called PHP function: its function and
/// class names (engine strings; either may be absent, the class for a plain
/// function). Timing, arguments and the return value come with the hook layer.
struct PHPFunction {
    kovo_string* _name = nullptr;
    kovo_string* _className = nullptr;
};

#endif // PHPFUNCTION_H
