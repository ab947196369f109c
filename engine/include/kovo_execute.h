#ifndef KOVO_EXECUTE_H
#define KOVO_EXECUTE_H

/* The executor: function records, op arrays and opcodes, call frames, the
 * executor globals, the execution hooks and calls by name. */

#include "kovo_errors.h"
#include "kovo_extensions.h"
#include "kovo_ini.h"
#include "kovo_modules.h"

KOVO_BEGIN_C

/* Function types. */
#define KOVO_INTERNAL_FUNCTION 1
#define KOVO_USER_FUNCTION 2
#define KOVO_OVERLOADED_FUNCTION 3
#define KOVO_EVAL_CODE 4
#define KOVO_OVERLOADED_FUNCTION_TEMPORARY 5

/* Opcodes (the numbered ones are fixed; the rest are this engine's). */
#define KOVO_NOP 0
#define KOVO_JMP 42
#define KOVO_BEGIN_SILENCE 57
#define KOVO_END_SILENCE 58
#define KOVO_DO_FCALL 60
#define KOVO_INIT_FCALL 61
#define KOVO_RETURN 62
#define KOVO_RECV 63
#define KOVO_RECV_INIT 64
#define KOVO_INCLUDE_OR_EVAL 73
#define KOVO_EXIT 79
#define KOVO_EXT_STMT 101
#define KOVO_EXT_FCALL_BEGIN 102
#define KOVO_EXT_FCALL_END 103
#define KOVO_EXT_NOP 104
#define KOVO_TICKS 105
#define KOVO_CATCH 107
#define KOVO_THROW 108
#define KOVO_ECHO 136
/* The one op of a trampoline: turns its frame into the call of __call or __callStatic. */
#define KOVO_CALL_TRAMPOLINE 158
/* Steps carried out by the host (errors, time, memory, ...). */
#define KOVO_HOST_OP 200

/* extended_value of KOVO_INCLUDE_OR_EVAL */
#define KOVO_EVAL (1 << 0)
#define KOVO_INCLUDE (1 << 1)
#define KOVO_INCLUDE_ONCE (1 << 2)
#define KOVO_REQUIRE (1 << 3)
#define KOVO_REQUIRE_ONCE (1 << 4)

/* Flags of KOVO_DO_FCALL, kept beside its first operand (its extended_value
 * stays 0, so a frame's current op is never mistaken for an include). */
#define KOVO_FCALL_RESULT_USED 1
#define KOVO_FCALL_STATIC 2
#define KOVO_FCALL_CLOSURE 4 /* the first operand names "{closure}"; `extra` is its function */
#define KOVO_FCALL_NEW 8       /* `new`: the object of `extra`'s class, its constructor called, is the result */
#define KOVO_FCALL_ON_OBJECT 16 /* a method call on the first argument, which is not passed */
#define KOVO_FCALL_KEEP 32     /* the result goes to the temporary `result_var` instead of being dropped */
#define KOVO_FCALL_FLAGS(opline) ((opline)->op1.u2.extra)

/* Results of user opcode handlers. */
#define KOVO_USER_OPCODE_CONTINUE 0
#define KOVO_USER_OPCODE_RETURN 1
#define KOVO_USER_OPCODE_DISPATCH 2
#define KOVO_USER_OPCODE_ENTER 3
#define KOVO_USER_OPCODE_LEAVE 4
#define KOVO_USER_OPCODE_DISPATCH_TO 0x100

typedef struct _kovo_op {
    kval op1;              /* first operand (a literal) */
    kval op2;              /* second operand (a literal) */
    const void *extra;     /* data of the step that compiled into this op */
    uint32_t extended_value;
    uint32_t lineno;
    uint32_t result_var;   /* temporary slot used by the op, when any */
    uint8_t opcode;
} kovo_op;

typedef struct _kovo_arg_info {
    kovo_string *name;
    kovo_string *class_name;
    uint8_t type_hint;
    uint8_t pass_by_reference;
    kovo_bool allow_null;
    kovo_bool is_variadic;
} kovo_arg_info;

typedef struct _kovo_try_catch_element {
    uint32_t try_op;
    uint32_t catch_op; /* the KOVO_CATCH op */
    uint32_t end_op;   /* first op after the handler */
} kovo_try_catch_element;

#define KOVO_FUNCTION_COMMON \
    uint8_t type; \
    uint8_t arg_flags[3]; \
    uint32_t fn_flags; \
    kovo_string *function_name; \
    kovo_class_entry *scope; \
    kovo_function *prototype; \
    uint32_t num_args; \
    uint32_t required_num_args; \
    void *arg_info; \
    void *reserved[KOVO_MAX_RESERVED_RESOURCES]

typedef struct _kovo_op_array {
    KOVO_FUNCTION_COMMON;
    uint32_t *refcount;
    uint32_t last;          /* number of opcodes */
    kovo_op *opcodes;
    int last_var;           /* compiled variables */
    uint32_t T;             /* temporaries */
    kovo_string **vars;
    int last_try_catch;
    kovo_try_catch_element *try_catch_array;
    kovo_string *filename;
    uint32_t line_start;
    uint32_t line_end;
    kovo_string *doc_comment;
    int last_literal;
    kval *literals;
    void *host_data;        /* the compiler's own data */
} kovo_op_array;

typedef struct _kovo_internal_function {
    KOVO_FUNCTION_COMMON;
    kovo_if_handler_t handler;
    kovo_module_entry *module;
} kovo_internal_function;

typedef struct _kovo_function_common {
    KOVO_FUNCTION_COMMON;
} kovo_function_common;

union _kovo_function {
    uint8_t type;
    kovo_function_common common;
    kovo_op_array op_array;
    kovo_internal_function internal_function;
};

/* Call information of a frame. */
#define KOVO_CALL_FUNCTION 0
#define KOVO_CALL_CODE (1 << 0)        /* a file or an eval, not a function call */
#define KOVO_CALL_NESTED (0 << 1)
#define KOVO_CALL_TOP (1 << 1)
#define KOVO_CALL_FREE_EXTRA_ARGS (1 << 2)
#define KOVO_CALL_HAS_SYMBOL_TABLE (1 << 3)
#define KOVO_CALL_RELEASE_THIS (1 << 4)
#define KOVO_CALL_HAS_THIS (1 << 5)

struct _kovo_execute_data {
    const kovo_op *opline;
    kovo_execute_data *call;
    kval *return_value;          /* may be null: the caller uses no result */
    kovo_function *func;
    kval This;                   /* the object, or undef with value.ce = called class on a static call */
    kovo_execute_data *prev_execute_data;
    kovo_hash_table *symbol_table;
    uint32_t call_info;
    uint32_t num_args;           /* arguments passed */
};

#define KOVO_CALL_FRAME_SLOT ((int)((sizeof(kovo_execute_data) + sizeof(kval) - 1) / sizeof(kval)))
#define KOVO_CALL_VAR_NUM(call, n) (((kval *)(call)) + (KOVO_CALL_FRAME_SLOT + ((int)(n))))
/* The n-th argument, counted from 1. */
#define KOVO_CALL_ARG(call, n) KOVO_CALL_VAR_NUM(call, ((int)(n)) - 1)
#define KOVO_CALL_NUM_ARGS(call) ((call)->num_args)
#define KOVO_CALL_INFO(call) ((call)->call_info)
#define KOVO_CALL_KIND(call) ((call)->call_info & KOVO_CALL_CODE)
#define KOVO_EX_VAR_NUM(ex, n) KOVO_CALL_VAR_NUM(ex, n)
#define KOVO_USER_CODE(type) ((type & 1) == 0)

/* The executor globals. */
typedef struct _kovo_executor_globals {
    kovo_execute_data *current_execute_data;
    kovo_object *exception;              /* the pending exception */
    kovo_long error_reporting;
    kovo_hash_table symbol_table;        /* the global symbol table */
    kovo_hash_table *function_table;     /* lower-case name -> kovo_function* */
    kovo_hash_table *class_table;        /* lower-case name -> kovo_class_entry* */
    kovo_hash_table *kovo_constants;
    kovo_hash_table *ini_directives;
    kovo_hash_table *modified_ini_directives;
    kovo_hash_table included_files;
    kovo_hash_table regular_list;        /* resources of the request */
    sigjmp_buf *bailout;
    int exit_status;
    kovo_long precision;
    void *reserved[KOVO_MAX_RESERVED_RESOURCES]; /* per-request slots */
    kval uninitialized_kval;
    kovo_bool active;                    /* between request start and end */
    uint32_t next_object_handle;
    kovo_bool in_compilation;
    kval user_error_handler;             /* set_error_handler's callable, or undef */
    kovo_long user_error_handler_error_reporting; /* the error types it takes */
} kovo_executor_globals;

KOVO_API extern kovo_executor_globals executor_globals;
#define EG(v) (executor_globals.v)

typedef struct _kovo_compiler_globals {
    kovo_string *compiled_filename; /* the file being compiled, or null; errors raised while
                                       compiling carry this very text as their file */
    kovo_bool in_compilation;
    uint32_t lineno;                /* the line being compiled */
    uint32_t compiler_options;
    kovo_hash_table *function_table; /* the executor's tables, as the compiler sees them */
    kovo_hash_table *class_table;
} kovo_compiler_globals;
KOVO_API extern kovo_compiler_globals compiler_globals;
#define CG(v) (compiler_globals.v)

/* Execution hooks. */
KOVO_API extern void (*kovo_execute_ex)(kovo_execute_data *execute_data);
KOVO_API extern void (*kovo_execute_internal)(kovo_execute_data *execute_data, kval *return_value);
/* The engine's own implementations, for chaining. */
KOVO_API void execute_ex(kovo_execute_data *execute_data);
KOVO_API void execute_internal(kovo_execute_data *execute_data, kval *return_value);

typedef int (*kovo_user_opcode_handler_t)(kovo_execute_data *execute_data);
KOVO_API int kovo_set_user_opcode_handler(uint8_t opcode, kovo_user_opcode_handler_t handler);
KOVO_API kovo_user_opcode_handler_t kovo_get_user_opcode_handler(uint8_t opcode);

/* The file-open hook: opens a script file into a handle (replaceable). */
typedef int (*kovo_stream_open_function_t)(const char *filename, kovo_file_handle *handle);
KOVO_API extern kovo_stream_open_function_t kovo_open;
KOVO_API int kovo_stream_open(const char *filename, kovo_file_handle *handle);

/* The function a call of an undefined method goes through when the class has
   __call (or, for a static call, __callStatic): a user function named as the
   method was called, flagged KOVO_ACC_CALL_VIA_TRAMPOLINE, whose scope is the
   magic method's class and whose prototype is the magic method. Its frame holds
   the arguments as passed; its one op turns the frame into the magic method's
   call with the name and the arguments as an array, and clears the trampoline's
   name. Null when the class has no such method. The caller frees it with
   kovo_free_trampoline once the call has returned. */
KOVO_API kovo_function *kovo_get_call_trampoline_func(kovo_class_entry *ce, kovo_string *method_name, int is_static);
KOVO_API void kovo_free_trampoline(kovo_function *func);

/* Hook of the host for KOVO_HOST_OP steps. */
KOVO_API extern void (*kovo_host_op_handler)(kovo_execute_data *execute_data, const kovo_op *op);

KOVO_API kovo_bool kovo_is_executing(void);
KOVO_API const char *get_active_function_name(void);
KOVO_API const char *get_active_class_name(const char **space);
KOVO_API const char *kovo_get_executed_filename(void);
KOVO_API kovo_string *kovo_get_executed_filename_ex(void);
KOVO_API uint32_t kovo_get_executed_lineno(void);

/* Function tables. */
KOVO_API kovo_function *kovo_hash_find_function(kovo_hash_table *function_table, const char *name, size_t len);
KOVO_API kovo_bool kovo_function_exists(const char *name, size_t len);

/* Calls by name. */
typedef struct _kovo_fcall_info {
    size_t size;
    kval function_name;
    kval *retval;
    kval *params;
    kovo_object *object;
    kovo_bool no_separation;
    uint32_t param_count;
} kovo_fcall_info;

typedef struct _kovo_fcall_info_cache {
    kovo_bool initialized;
    kovo_function *function_handler;
    kovo_class_entry *calling_scope;
    kovo_class_entry *called_scope;
    kovo_object *object;
} kovo_fcall_info_cache;

/* Runs a call; extensions' calls pass the installed execution hooks. A
 * missing function gives the engine's warning and KOVO_FAILURE with the
 * result undefined. */
KOVO_API int kovo_call_function(kovo_fcall_info *fci, kovo_fcall_info_cache *fci_cache);
KOVO_API int _call_user_function_ex(kval *object, kval *function_name, kval *retval_ptr, uint32_t param_count, kval params[], int no_separation);
#define call_user_function(function_table, object, function_name, retval_ptr, param_count, params) \
    _call_user_function_ex(object, function_name, retval_ptr, param_count, params, 1)
#define call_user_function_ex(function_table, object, function_name, retval_ptr, param_count, params, no_separation, symbol_table) \
    _call_user_function_ex(object, function_name, retval_ptr, param_count, params, no_separation)
/* Calls a known function with positional arguments. */
KOVO_API int kovo_call_known_function(kovo_function *fn, kovo_object *object, kovo_class_entry *called_scope, kval *retval, uint32_t param_count, kval *params, kovo_bool result_used);
KOVO_API kovo_bool kovo_is_callable(kval *callable, uint32_t check_flags, kovo_string **callable_name);
/* Calls a method of an object by name as `scope` resolves it (the object's
 * class when null), so a subclass's override can be bypassed; the engine's
 * warning and failure when there is none. */
KOVO_API int kovo_call_method(kval *object, kovo_class_entry *scope, const char *name, size_t len, kval *retval,
                              uint32_t param_count, kval *params);
/* The topmost ancestor of a class (the class itself without a parent). */
KOVO_API kovo_class_entry *kovo_root_class(kovo_class_entry *ce);
/* The symbol table of the innermost user frame: the global one for code,
 * for a function one made of its compiled variables (indirect values into
 * the frame), kept until the call returns. */
KOVO_API kovo_hash_table *kovo_rebuild_symbol_table(void);

/* Op arrays built by a compiler (the host) and their execution. */
KOVO_API kovo_op_array *kovo_new_op_array(kovo_string *filename, kovo_string *function_name, uint32_t opcode_count);
KOVO_API void kovo_destroy_op_array(kovo_op_array *op_array);
/* Runs a code op array (a script file) as the top frame. */
KOVO_API void kovo_execute_script(kovo_op_array *op_array, kval *retval);
/* Runs included or eval'd code in a frame of its own below the current one,
 * sharing the global symbol table. */
KOVO_API void kovo_execute(kovo_op_array *op_array, kval *retval);
/* Calls the op-array callbacks of the engine extensions on a fresh op array. */
KOVO_API void kovo_op_array_compiled(kovo_op_array *op_array);

/* Compiling a file: the compile hook (replaceable; extensions save and chain
 * it) and the engine's own compile_file. `type` is KOVO_INCLUDE, KOVO_REQUIRE
 * (or their _ONCE kinds). A file that cannot be opened gives the engine's
 * warning (include) or fatal error (require) and null; the caller runs the op
 * array with kovo_execute and frees it with kovo_destroy_op_array. */
typedef kovo_op_array *(*kovo_compile_file_t)(kovo_file_handle *file_handle, int type);
KOVO_API extern kovo_compile_file_t kovo_compile_file;
KOVO_API kovo_op_array *compile_file(kovo_file_handle *file_handle, int type);
/* How compile_file turns a file's text into code: the host's compiler. It
 * may raise compile errors (a fatal one bails out); null when it cannot compile. */
KOVO_API extern kovo_op_array *(*kovo_host_compile)(const char *text, size_t len, const char *filename, int type);
/* Frees what the host's compiler keeps with an op array. */
KOVO_API extern void (*kovo_host_op_array_dtor)(kovo_op_array *op_array);

/* Auto-globals: created on demand (the JIT ones) when asked for. */
typedef kovo_bool (*kovo_auto_global_callback)(kovo_string *name);
KOVO_API int kovo_register_auto_global(kovo_string *name, kovo_bool jit, kovo_auto_global_callback auto_global_callback);
KOVO_API kovo_bool kovo_is_auto_global(kovo_string *name);
KOVO_API kovo_bool kovo_is_auto_global_str(const char *name, size_t len);
/* Request start: arms the JIT auto-globals and creates the others. */
KOVO_API void kovo_activate_auto_globals(void);

KOVO_END_C

#endif /* KOVO_EXECUTE_H */
