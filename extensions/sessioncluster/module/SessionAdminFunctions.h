#ifndef SESSIONADMINFUNCTIONS_H
#define SESSIONADMINFUNCTIONS_H

#include "kovo_engine.h"

/// The eleven kovo_sc_* functions through which PHP code queries and steers
/// the node's session daemon.
extern const kovo_function_entry sess_cluster_functions[];

/// Starts the status cache empty, dated now (module start).
void resetDaemonStatusCache();

#endif // SESSIONADMINFUNCTIONS_H
