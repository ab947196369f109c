#ifndef CALLTRACE_MODULE_H
#define CALLTRACE_MODULE_H

/* The tracer's engine-extension record, its module and request lifecycle. */

#include "kovo_engine.h"

extern kovo_module_entry tracer_module_entry;

int tracer_startup(kovo_extension *extension);
int km_startup_tracer(int type, int module_number);
int km_shutdown_tracer(int type, int module_number);
int km_activate_tracer(int type, int module_number);
int km_deactivate_tracer(int type, int module_number);
void kovo_tracer_info(kovo_module_entry *module);

/* Takes the trace buffer (and a semaphore slot when asked); 0 on success. */
int calltrace_allocate_buffer(int use_semaphore);
/* Frees the buffer and gives a taken slot back. */
void calltrace_free_buffer(void);
void kovo_start_tracing(void);
int check_for_dump_data(void);
void print_options(uint32_t bits);

/* Releases the event names kept for the request's records. */
void kct_release_event_names(void);

/* The nine PHP functions (kct_functions.cpp). */
extern const kovo_function_entry tracer_functions[];

#endif /* CALLTRACE_MODULE_H */
