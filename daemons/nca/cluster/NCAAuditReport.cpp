/*
 * Supplies the defaulted constructor and destructor of the report record.
 */
#include "NCAAuditReport.h"

NCAAuditReport::NCAAuditReport() = default;
NCAAuditReport::~NCAAuditReport() = default;
