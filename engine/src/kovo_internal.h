#ifndef KOVO_INTERNAL_H
#define KOVO_INTERNAL_H

// What the engine's parts and the request host share beyond the extension
// interface: life-cycle steps, the record of what ran, and value conversion.

#include "kovo_engine.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <stdarg.h>

#include <string>

// Request memory.
void kovo_alloc_request_start();
void kovo_alloc_request_end();
// Memory the running script is scripted to hold (may be negative to free).
void kovo_alloc_scripted(kovo_long delta);

// Engine life cycle.
void kovo_engine_set_version(int major, int minor);
int kovo_engine_module_api_no();
int kovo_engine_extension_api_no();
const char *kovo_engine_extension_build_id();
void kovo_engine_startup();
void kovo_engine_shutdown();
// Frees the interned strings; at engine shutdown, when nothing uses them.
void kovo_interned_strings_free();
void kovo_request_activate();
void kovo_request_deactivate_executor();
void kovo_free_request_resources();

// Modules in registration order.
QList<kovo_module_entry *> kovo_registered_modules();
void kovo_unregister_module(kovo_module_entry *module);

// Core handling of errors: the engine's own error callback.
void kovo_default_error_cb(int type, const char *error_filename, const uint32_t error_lineno,
                           const char *format, va_list args);
const char *kovo_error_type_name(int type);

// The layer's printf: the C library's conversions, and %G, %g and %H in the
// engine's form of doubles.
std::string kovo_format_v(const char *format, va_list ap);

// Text form of the information page (filled by php_info_print_*).
void kovo_info_begin();
QByteArray kovo_info_take();

// The record of what ran: one JSON object per entry.
namespace KovoRecord {
void add(const QJsonObject& entry);
QJsonArray take();
// Whether entries are kept at all (off when nothing reads the record).
extern bool keep;
// Whether calls are recorded (off when speed matters).
extern bool recordCalls;
// Whether returns also carry the key order of arrays (JSON objects lose it).
extern bool recordKeyOrder;
}

// A JSON form of a value (for records and the json_encode stand-in).
QJsonValue kovo_kval_to_json(const kval *value, int depth = 0);
// The keys of an array in their order, nested: a key, or {key: [...]} for an
// element that is an array itself; null for a value that is no array.
QJsonValue kovo_kval_key_order(const kval *value, int depth = 0);
void kovo_json_to_kval(const QJsonValue& json, kval *out, bool persistent = false);
// The value of a hexadecimal digit, or -1.
int kovo_hex_digit(unsigned char c);

// Looks a name up in a table keyed by lower-case names (a leading backslash is
// dropped), without allocating for names of common length.
void *kovo_find_lower_name(const kovo_hash_table *table, const char *name, size_t len);

// Executor internals the host needs.
void kovo_vm_stack_init();
void kovo_vm_stack_destroy();
kovo_object *kovo_new_exception_object(kovo_class_entry *ce, const char *message, size_t message_len, kovo_long code,
                                       const char *file, uint32_t line);

// Freeing counted payloads whose count reached zero.
void kovo_object_free(kovo_object *object);
void kovo_resource_free(kovo_resource *resource);
/* Runs the destructor and marks the resource closed; the values that hold it free it. */
void kovo_resource_close(kovo_resource *resource);
void kovo_array_free(kovo_hash_table *array);
void kovo_register_core_classes();
void kovo_closures_register(kovo_class_entry *closure_ce);
void kovo_destroy_class_table();
// A user class (created on first use by the compiler, kept for the process).
kovo_class_entry *kovo_user_class(const char *name, size_t len, kovo_string *filename, uint32_t line_start);
// Builds the "trace" array of an exception from the frames now executing.
void kovo_build_backtrace(kval *trace);
// Closes the resources left at request end.
void kovo_close_request_resources();
void kovo_resource_types_shutdown(int module_number);
void kovo_modules_init();
kovo_hash_table *kovo_new_function_table();
void kovo_constants_init();
void kovo_constants_shutdown();
void kovo_info_append(const char *text);
void kovo_ini_startup();
void kovo_ini_shutdown();
bool kovo_ini_load_file(const QString& path, QString *error);
bool kovo_ini_load_configuration(const QString& phpIni, const QStringList& defines, QString *error);
QStringList kovo_ini_module_list();
QStringList kovo_ini_engine_extension_list();
void kovo_extensions_reset_resource_numbers();
void kovo_auto_globals_shutdown();
void kovo_sapi_activate();
void kovo_sapi_deactivate();
/* Drops the output buffers a request left (after a bailout). */
void kovo_output_deactivate();
/* Puts the stream ops and transport tables back as they were at start-up. */
void kovo_streams_restore();
void kovo_engine_register_core_ini();
void kovo_reset_call_depth();

#endif // KOVO_INTERNAL_H
