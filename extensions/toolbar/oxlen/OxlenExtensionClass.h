#ifndef OXLENEXTENSIONCLASS_H
#define OXLENEXTENSIONCLASS_H

#include "kovo_engine.h"

/// The method table of the PHP class "OxlenExtension", through which PHP code
/// creates an inspection extension and drives it.
extern const kovo_function_entry oxlen_extension_functions[];

/// The resource type name of an instance's "_objectData" property.
extern const char* const OxlenDataResourceName;

#endif // OXLENEXTENSIONCLASS_H
