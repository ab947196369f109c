#include "KPrintable.h"

// Out of line so that the vtable lives in one object file.
KPrintable::~KPrintable() = default;
