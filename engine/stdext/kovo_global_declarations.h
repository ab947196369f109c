#ifndef KOVO_GLOBAL_DECLARATIONS_H
#define KOVO_GLOBAL_DECLARATIONS_H

#include "KParameterDescriptor.h"

#include <QtCore/QList>

/// The global directives as share/descriptors/KovoGlobalDirectives.xml
/// declares them on this platform: a table made from the installation's
/// document when the library was built (kovo_global_declarations_table.cpp),
/// so that reading the global directives file costs no XML parsing.
QList<KParameterDescriptor> kovoGlobalDeclarations();

#endif // KOVO_GLOBAL_DECLARATIONS_H
