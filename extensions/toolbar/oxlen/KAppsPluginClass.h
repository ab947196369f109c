#ifndef KAPPSPLUGINCLASS_H
#define KAPPSPLUGINCLASS_H

#include "kovo_engine.h"

/// The method table of the PHP class "KAppsPlugin", the interface that
/// route plugin code calls.
extern const kovo_function_entry apps_plugin_functions[];

#endif // KAPPSPLUGINCLASS_H
