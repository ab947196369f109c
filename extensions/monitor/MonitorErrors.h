#ifndef MONITORERRORS_H
#define MONITORERRORS_H

// Error capture: PHP errors become monitor events unless the PHP code
// silenced them (the error-control operator, or error_reporting set to 0, by
// the silence level); exceptions being thrown are remembered for the events.

/// False when the engine has no "error_reporting" entry.
bool monitor_errors_startup();
void install_error_handler();
void uninstall_error_handler();
void monitor_restore_silent_handlers();

#endif // MONITORERRORS_H
