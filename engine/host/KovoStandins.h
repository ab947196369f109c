#ifndef KOVOSTANDINS_H
#define KOVOSTANDINS_H

// The stand-ins the host provides for modules and extensions of the world
// outside this system: the engine's standard functions, the session module,
// the opcode cache, database and network functions, the extension manager
// and the code tracer.

#include "kovo_engine.h"

kovo_module_entry *kovo_standin_standard_module();
kovo_module_entry *kovo_standin_session_module();
kovo_module_entry *kovo_standin_opcache_module();
kovo_module_entry *kovo_standin_db_module();
// PDO, SQLite3, mysqli and mysql over real databases: their classes,
// functions and resource types, registered by the database module's start-up.
int kovo_standin_sql_startup(int module_number);
// Forgets the state of objects the request left (after its memory is gone).
void kovo_standin_sql_request_end();
// The scripted result of the running call, from the request's "returns".
void kovo_standin_scripted(KOVO_INTERNAL_FUNCTION_PARAMETERS);
kovo_module_entry *kovo_standin_calltrace_module();
kovo_extension *kovo_standin_extension_manager();
// The debugger stand-in, and whether a debug session runs for this request.
kovo_extension *kovo_standin_debugger();
void kovo_standin_debugger_request(bool session);
// Whether opcache.enable is on.
bool kovo_standin_opcache_enabled();
// Header and output functions (part of the standard module).
void kif_header_remove(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_http_response_code(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_headers_sent(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_flush(KOVO_INTERNAL_FUNCTION_PARAMETERS);
// Output buffer functions (ob_start and the others).
void kif_ob_start(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_ob_get_clean(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_ob_get_contents(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_ob_get_length(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_ob_get_level(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_ob_end_clean(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_ob_end_flush(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_ob_flush(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_ob_list_handlers(KOVO_INTERNAL_FUNCTION_PARAMETERS);
// The error handler, request-header, file, zip and imap stand-ins, registered
// by the standard module's start-up; the request end forgets the handlers.
void kovo_standin_script_startup(int module_number);
void kovo_standin_script_request_end();
// JSON text of a value as the engine's json_encode writes it (false: cannot).
bool kovo_standin_json_encode(kval *value, long options, QByteArray *out);

#endif // KOVOSTANDINS_H
