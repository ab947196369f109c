#ifndef KOVO_SAPI_H
#define KOVO_SAPI_H

/* The server interface (SAPI), request information, headers, output and
 * streams. */

#include "kovo_extensions.h"
#include "kovo_hash.h"

KOVO_BEGIN_C

typedef struct _php_stream php_stream;

typedef struct _sapi_header_struct {
    char *header;
    size_t header_len;
} sapi_header_struct;

typedef struct _sapi_headers_struct {
    kovo_llist headers; /* of sapi_header_struct */
    int http_response_code;
    unsigned char send_default_content_type;
    char *mimetype;
    char *http_status_line;
} sapi_headers_struct;

typedef enum {
    SAPI_HEADER_REPLACE = 0,
    SAPI_HEADER_ADD = 1,
    SAPI_HEADER_DELETE = 2,
    SAPI_HEADER_DELETE_ALL = 3,
    SAPI_HEADER_SET_STATUS = 4
} sapi_header_op_enum;

/* Results of header_handler and send_headers. */
#define SAPI_HEADER_ADD_FLAG (1 << 0)
#define SAPI_HEADER_SENT_SUCCESSFULLY 1
#define SAPI_HEADER_DO_SEND 2
#define SAPI_HEADER_SEND_FAILED 3

typedef struct _sapi_request_info {
    const char *request_method;
    char *query_string;
    char *cookie_data;
    kovo_long content_length;
    char *path_translated;
    char *request_uri;
    php_stream *request_body;
    const char *content_type;
    kovo_bool headers_only;
    kovo_bool no_headers;
    kovo_bool headers_read;
    char *auth_user;
    char *auth_password;
    int argc;
    char **argv;
    int proto_num;
} sapi_request_info;

typedef struct _sapi_module_struct sapi_module_struct;
struct _sapi_module_struct {
    char *name;
    char *pretty_name;
    int (*startup)(sapi_module_struct *sapi_module);
    int (*shutdown)(sapi_module_struct *sapi_module);
    int (*activate)(void);
    int (*deactivate)(void);
    size_t (*ub_write)(const char *str, size_t str_length);
    void (*flush)(void *server_context);
    void *(*get_stat)(void);
    char *(*getenv)(char *name, size_t name_len);
    void (*sapi_error)(int type, const char *error_msg, ...);
    int (*header_handler)(sapi_header_struct *sapi_header, sapi_header_op_enum op, sapi_headers_struct *sapi_headers);
    int (*send_headers)(sapi_headers_struct *sapi_headers);
    void (*send_header)(sapi_header_struct *sapi_header, void *server_context);
    size_t (*read_post)(char *buffer, size_t count_bytes);
    char *(*read_cookies)(void);
    void (*register_server_variables)(kval *track_vars_array);
    void (*log_message)(char *message, int syslog_type_int);
    double (*get_request_time)(void);
    void (*terminate_process)(void);
    char *php_ini_path_override;
    char *executable_location;
    int php_ini_ignore;
    int php_ini_ignore_cwd;
};

KOVO_API extern sapi_module_struct sapi_module;

typedef struct _sapi_globals_struct {
    void *server_context;
    sapi_request_info request_info;
    sapi_headers_struct sapi_headers;
    kovo_long read_post_bytes;
    unsigned char post_read;
    unsigned char headers_sent;
    double global_request_time;
} sapi_globals_struct;

KOVO_API extern sapi_globals_struct sapi_globals;
#define SG(v) (sapi_globals.v)

KOVO_API char *sapi_getenv(char *name, size_t name_len);
/* Adds, replaces or removes a header (through the SAPI's header handler). */
KOVO_API int sapi_add_header_ex(char *header_line, size_t header_line_len, kovo_bool duplicate, kovo_bool replace);
/* A header operation: REPLACE and ADD take a sapi_header_line with the whole
 * line, DELETE one with the header's name, DELETE_ALL none, SET_STATUS the
 * response code itself (cast to a pointer). Every operation but SET_STATUS
 * passes the SAPI's header handler; all fail once headers are sent. */
typedef struct {
    const char *line;
    size_t line_len;
    kovo_long response_code;
} sapi_header_line;
KOVO_API int sapi_header_op(sapi_header_op_enum op, void *arg);
KOVO_API int sapi_send_headers(void);
KOVO_API void sapi_flush(void);

/* The core globals. */
typedef struct _php_core_globals {
    kovo_bool display_errors;
    kovo_bool modules_activated;
    kovo_long memory_limit;
    char *variables_order;
    char *extension_dir;
} php_core_globals;
KOVO_API extern php_core_globals core_globals;
#define PG(v) (core_globals.v)

/* Output: what the script writes goes to the innermost output buffer, or,
 * with none started, to the SAPI's ub_write. */
KOVO_API size_t php_output_write(const char *str, size_t len);

/* Output buffers. A buffer's handler sees its bytes with the mode of the
 * operation; a replacement it sets in *handled_output (engine memory, freed
 * by the engine) takes their place, otherwise they pass unchanged. */
#define PHP_OUTPUT_HANDLER_WRITE 0x00
#define PHP_OUTPUT_HANDLER_START 0x01
#define PHP_OUTPUT_HANDLER_CLEAN 0x02
#define PHP_OUTPUT_HANDLER_FLUSH 0x04
#define PHP_OUTPUT_HANDLER_FINAL 0x08
#define PHP_OUTPUT_HANDLER_CONT PHP_OUTPUT_HANDLER_WRITE
#define PHP_OUTPUT_HANDLER_END PHP_OUTPUT_HANDLER_FINAL
#define PHP_OUTPUT_HANDLER_CLEANABLE 0x0010
#define PHP_OUTPUT_HANDLER_FLUSHABLE 0x0020
#define PHP_OUTPUT_HANDLER_REMOVABLE 0x0040
#define PHP_OUTPUT_HANDLER_STDFLAGS 0x0070
#define PHP_OUTPUT_HANDLER_HOOK_GET_OPAQ 0
#define PHP_OUTPUT_HANDLER_HOOK_GET_FLAGS 1
#define PHP_OUTPUT_HANDLER_HOOK_GET_LEVEL 2
#define PHP_OUTPUT_HANDLER_HOOK_IMMUTABLE 3
#define PHP_OUTPUT_HANDLER_HOOK_DISABLE 4

typedef void (*php_output_handler_func_t)(char *output, size_t output_len, char **handled_output, size_t *handled_output_len, int mode);
/* Starts a buffer with an internal handler (null: a plain buffer); a chunk
 * size above 0 passes the buffer on each time it reaches that size. */
KOVO_API int php_output_start_internal(const char *name, size_t name_len, php_output_handler_func_t handler, size_t chunk_size, int flags);
KOVO_API int php_output_start_default(void);
/* A buffer whose handler is a PHP callable (ob_start). */
KOVO_API int php_output_start_user(kval *output_handler, size_t chunk_size, int flags);
/* Nesting level: the number of buffers. */
KOVO_API int php_output_get_level(void);
/* The innermost buffer's length into `p` (a long); failure with no buffer. */
KOVO_API int php_output_get_length(kval *p);
/* The innermost buffer's bytes (a copy); failure with no buffer. */
KOVO_API int php_output_get_contents(kval *p);
/* Passes the innermost buffer on through its handler and removes it. */
KOVO_API int php_output_end(void);
/* Drops the innermost buffer: its handler runs a last time, its output is lost. */
KOVO_API int php_output_discard(void);
KOVO_API int php_output_flush(void);
KOVO_API int php_output_clean(void);
KOVO_API void php_output_end_all(void);
KOVO_API void php_output_discard_all(void);
/* Asks about the buffer whose handler runs (or the innermost one): its level
 * (0 is the outermost) into *(int *)arg, its flags; failure without a buffer. */
KOVO_API int php_output_handler_hook(int type, void *arg);
/* The names of the buffers' handlers, outermost first, as a new array. */
KOVO_API void php_output_get_handler_names(kval *out);
#define PHPWRITE(str, len) php_output_write((str), (len))
KOVO_API size_t php_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Streams. */
#define REPORT_ERRORS 0x00000008
#define USE_PATH 0x00000001
#define STREAM_OPEN_FOR_INCLUDE 0x00000080

typedef struct _php_stream_statbuf {
    char sb[144];
} php_stream_statbuf;

typedef struct _php_stream_ops {
    size_t (*write)(php_stream *stream, const char *buf, size_t count);
    size_t (*read)(php_stream *stream, char *buf, size_t count);
    int (*close)(php_stream *stream, int close_handle);
    int (*flush)(php_stream *stream);
    const char *label;
    int (*seek)(php_stream *stream, kovo_off_t offset, int whence, kovo_off_t *newoffset);
    int (*cast)(php_stream *stream, int castas, void **ret);
    int (*stat)(php_stream *stream, php_stream_statbuf *ssb);
    int (*set_option)(php_stream *stream, int option, int value, void *ptrparam);
} php_stream_ops;

typedef struct _php_stream_wrapper php_stream_wrapper;
typedef struct _php_stream_wrapper_ops {
    php_stream *(*stream_opener)(php_stream_wrapper *wrapper, const char *filename, const char *mode, int options, kovo_string **opened_path, void *context);
    int (*stream_closer)(php_stream_wrapper *wrapper, php_stream *stream);
    int (*stream_stat)(php_stream_wrapper *wrapper, php_stream *stream, php_stream_statbuf *ssb);
    int (*url_stat)(php_stream_wrapper *wrapper, const char *url, int flags, php_stream_statbuf *ssb, void *context);
    php_stream *(*dir_opener)(php_stream_wrapper *wrapper, const char *filename, const char *mode, int options, kovo_string **opened_path, void *context);
    const char *label;
    int (*unlink)(php_stream_wrapper *wrapper, const char *url, int options, void *context);
    int (*rename)(php_stream_wrapper *wrapper, const char *url_from, const char *url_to, int options, void *context);
    int (*stream_mkdir)(php_stream_wrapper *wrapper, const char *url, int mode, int options, void *context);
    int (*stream_rmdir)(php_stream_wrapper *wrapper, const char *url, int options, void *context);
    int (*stream_metadata)(php_stream_wrapper *wrapper, const char *url, int options, void *value, void *context);
} php_stream_wrapper_ops;

struct _php_stream_wrapper {
    const php_stream_wrapper_ops *wops;
    void *abstract;
    int is_url;
};

struct _php_stream {
    const php_stream_ops *ops;
    void *abstract;
    php_stream_wrapper *wrapper;
    kovo_off_t position;
    int eof;
    char *orig_path;
};

/* Opens a stream through the wrapper of the path's scheme ("file" without
 * one). */
KOVO_API php_stream *php_stream_open_wrapper(const char *path, const char *mode, int options, kovo_string **opened_path);
/* The URL wrappers by scheme ("file", "php"; pointer values, php_stream_wrapper*)
 * and the socket transports by name ("tcp", "udp", "unix"; pointer values,
 * php_stream_transport_factory). Their ops tables are writable; what was
 * patched is put back at every request's end. */
typedef php_stream *(*php_stream_transport_factory)(const char *proto, size_t protolen, const char *resourcename,
                                                    size_t reslen, const char *persistent_id, int options, int flags,
                                                    struct timeval *timeout, void *context);
KOVO_API kovo_hash_table *php_stream_get_url_stream_wrappers_hash_global(void);
KOVO_API kovo_hash_table *php_stream_xport_get_hash(void);
/* A socket stream to "proto://host:port" (tcp by default) through the
 * transport's factory; null with the error text and number. */
KOVO_API php_stream *php_stream_xport_create(const char *name, size_t namelen, int options, int flags, const char *persistent_id,
                                             struct timeval *timeout, void *context, kovo_string **error_string, int *error_code);
/* A stream over a copy of the given bytes (the request body is one). */
KOVO_API php_stream *php_stream_memory_open(const char *buf, size_t length);
KOVO_API size_t php_stream_read(php_stream *stream, char *buf, size_t size);
KOVO_API size_t php_stream_write(php_stream *stream, const char *buf, size_t count);
KOVO_API int php_stream_seek(php_stream *stream, kovo_off_t offset, int whence);
KOVO_API int php_stream_rewind(php_stream *stream);
KOVO_API kovo_off_t php_stream_tell(php_stream *stream);
KOVO_API int php_stream_eof(php_stream *stream);
KOVO_API int php_stream_close(php_stream *stream);
KOVO_API kovo_string *php_stream_copy_to_mem(php_stream *src, size_t maxlen, int persistent);

KOVO_END_C

#endif /* KOVO_SAPI_H */
