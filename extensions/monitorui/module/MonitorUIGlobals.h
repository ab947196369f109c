#ifndef MONITORUIGLOBALS_H
#define MONITORUIGLOBALS_H

#include "KDebug.h"

#include <QtCore/QString>

#include "kovo_engine.h"

/// The issues module's settings, one record per process: the directive fields
/// are written by the engine's update handlers, the database fields are heap
/// copies of what the database settings file said.
struct KMonitorUIGlobals {
    kovo_bool enable;
    kovo_long log_verbosity;
    kovo_long log_rotation_size;
    char* commands_transport_parameter;
    char* db_type;
    char* db_name;
    char* db_host_name;
    int db_port;
    char* db_user;
    char* db_password;
    char* db_sqlite_journal_mode;
    kovo_long expiration_days;
    kovo_long expiration_days_closed;
    char* events_rules_file_name;
    char* components_script;
};

extern KMonitorUIGlobals monitor_ui_globals;

/// True once start-up completed with the module enabled.
extern bool _isEnabled;

/// The class handle of KovoMonitorUIException.
extern kovo_class_entry* monitor_ui_exception;

/// Exception codes raised to PHP.
enum MONITOR_EXCEPTION_CODE {
    KM_EXCEPTION_UNKNOWN = 0,
    KM_EXCEPTION_DB_ERROR = 1
};

/// Raises KovoMonitorUIException with the code and message in the calling
/// script; it is thrown when the PHP function returns.
void throwMonException(int code, const QString& message);

/// Replaces a heap-copied settings text.
void kmSetGlobalString(char*& field, const QString& value);

#endif // MONITORUIGLOBALS_H
