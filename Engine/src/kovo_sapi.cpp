// The server interface, headers, output and streams.

#include "kovo_internal.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

sapi_module_struct sapi_module;
sapi_globals_struct sapi_globals;
php_core_globals core_globals;

namespace {

void headerDtor(void *data)
{
    sapi_header_struct *h = static_cast<sapi_header_struct *>(data);
    efree(h->header);
}

bool sameHeaderName(const sapi_header_struct *h, const char *line, size_t nameLen)
{
    return h->header_len > nameLen && h->header[nameLen] == ':' && strncasecmp(h->header, line, nameLen) == 0;
}

void removeHeaders(const char *line, size_t nameLen)
{
    kovo_llist *l = &SG(sapi_headers).headers;
    kovo_llist_element *e = l->head;
    while (e) {
        kovo_llist_element *next = e->next;
        sapi_header_struct *h = reinterpret_cast<sapi_header_struct *>(e->data);
        if (nameLen == 0 || sameHeaderName(h, line, nameLen)) {
            if (e->prev) {
                e->prev->next = e->next;
            } else {
                l->head = e->next;
            }
            if (e->next) {
                e->next->prev = e->prev;
            } else {
                l->tail = e->prev;
            }
            l->count--;
            headerDtor(e->data);
            pefree(e, l->persistent);
        }
        e = next;
    }
}

/* Memory streams. */
struct MemoryData {
    char *buf;
    size_t len;
    size_t cap;
};

size_t memRead(php_stream *s, char *buf, size_t count)
{
    MemoryData *d = static_cast<MemoryData *>(s->abstract);
    size_t pos = size_t(s->position);
    if (pos >= d->len) {
        s->eof = 1;
        return 0;
    }
    size_t n = d->len - pos < count ? d->len - pos : count;
    memcpy(buf, d->buf + pos, n);
    s->position += kovo_off_t(n);
    if (size_t(s->position) >= d->len) {
        s->eof = 1;
    }
    return n;
}

size_t memWrite(php_stream *s, const char *buf, size_t count)
{
    MemoryData *d = static_cast<MemoryData *>(s->abstract);
    size_t pos = size_t(s->position);
    if (pos + count > d->cap) {
        d->cap = (pos + count) * 2;
        d->buf = static_cast<char *>(erealloc(d->buf, d->cap));
    }
    memcpy(d->buf + pos, buf, count);
    s->position += kovo_off_t(count);
    if (size_t(s->position) > d->len) {
        d->len = size_t(s->position);
    }
    return count;
}

int memClose(php_stream *s, int)
{
    MemoryData *d = static_cast<MemoryData *>(s->abstract);
    efree(d->buf);
    efree(d);
    return 0;
}

int memSeek(php_stream *s, kovo_off_t offset, int whence, kovo_off_t *newoffset)
{
    MemoryData *d = static_cast<MemoryData *>(s->abstract);
    kovo_off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position : kovo_off_t(d->len);
    kovo_off_t target = base + offset;
    if (target < 0 || target > kovo_off_t(d->len)) {
        return -1;
    }
    s->position = target;
    s->eof = 0;
    *newoffset = target;
    return 0;
}

const php_stream_ops g_memoryOps = {memWrite, memRead, memClose, nullptr, "MEMORY", memSeek, nullptr, nullptr, nullptr};

/* Plain files. */
size_t fileRead(php_stream *s, char *buf, size_t count)
{
    size_t n = fread(buf, 1, count, static_cast<FILE *>(s->abstract));
    s->position += kovo_off_t(n);
    if (n < count) {
        s->eof = 1;
    }
    return n;
}

size_t fileWrite(php_stream *s, const char *buf, size_t count)
{
    size_t n = fwrite(buf, 1, count, static_cast<FILE *>(s->abstract));
    s->position += kovo_off_t(n);
    return n;
}

int fileClose(php_stream *s, int)
{
    return fclose(static_cast<FILE *>(s->abstract));
}

int fileFlush(php_stream *s)
{
    return fflush(static_cast<FILE *>(s->abstract));
}

int fileSeek(php_stream *s, kovo_off_t offset, int whence, kovo_off_t *newoffset)
{
    FILE *f = static_cast<FILE *>(s->abstract);
    if (fseeko(f, offset, whence) != 0) {
        return -1;
    }
    s->position = ftello(f);
    s->eof = 0;
    *newoffset = s->position;
    return 0;
}

const php_stream_ops g_fileOps = {fileWrite, fileRead, fileClose, fileFlush, "STDIO", fileSeek, nullptr, nullptr, nullptr};

php_stream *newStream(const php_stream_ops *ops, void *abstract, const char *path)
{
    php_stream *s = static_cast<php_stream *>(ecalloc(1, sizeof(php_stream)));
    s->ops = ops;
    s->abstract = abstract;
    s->orig_path = path ? estrdup(path) : nullptr;
    return s;
}

} // namespace

void kovo_sapi_activate()
{
    memset(&SG(request_info), 0, sizeof(SG(request_info)));
    kovo_llist_init(&SG(sapi_headers).headers, sizeof(sapi_header_struct), headerDtor, 0);
    SG(sapi_headers).http_response_code = 200;
    SG(sapi_headers).send_default_content_type = 1;
    SG(sapi_headers).mimetype = nullptr;
    SG(sapi_headers).http_status_line = nullptr;
    SG(headers_sent) = 0;
    SG(read_post_bytes) = 0;
    SG(post_read) = 0;
}

void kovo_sapi_deactivate()
{
    kovo_llist_destroy(&SG(sapi_headers).headers);
    SG(sapi_headers).http_status_line = nullptr;
    SG(request_info).request_body = nullptr;
}

char *sapi_getenv(char *name, size_t name_len)
{
    if (sapi_module.getenv) {
        return sapi_module.getenv(name, name_len);
    }
    return nullptr;
}

int sapi_add_header_ex(char *header_line, size_t header_line_len, kovo_bool, kovo_bool replace)
{
    if (SG(headers_sent)) {
        kovo_error(E_WARNING, "Cannot modify header information - headers already sent");
        return KOVO_FAILURE;
    }
    while (header_line_len && (header_line[header_line_len - 1] == '\r' || header_line[header_line_len - 1] == '\n')) {
        header_line_len--;
    }
    if (header_line_len >= 5 && strncasecmp(header_line, "HTTP/", 5) == 0) {
        const char *sp = static_cast<const char *>(memchr(header_line, ' ', header_line_len));
        if (sp) {
            SG(sapi_headers).http_response_code = atoi(sp + 1);
        }
        SG(sapi_headers).http_status_line = estrndup(header_line, header_line_len);
        return KOVO_SUCCESS;
    }
    const char *colon = static_cast<const char *>(memchr(header_line, ':', header_line_len));
    size_t nameLen = colon ? size_t(colon - header_line) : header_line_len;
    sapi_header_struct h;
    h.header = estrndup(header_line, header_line_len);
    h.header_len = header_line_len;
    sapi_header_op_enum op = replace ? SAPI_HEADER_REPLACE : SAPI_HEADER_ADD;
    int r = SAPI_HEADER_ADD_FLAG;
    if (sapi_module.header_handler) {
        r = sapi_module.header_handler(&h, op, &SG(sapi_headers));
    }
    if (r & SAPI_HEADER_ADD_FLAG) {
        if (replace && colon) {
            removeHeaders(header_line, nameLen);
        }
        kovo_llist_add_element(&SG(sapi_headers).headers, &h);
    } else {
        efree(h.header);
    }
    if (colon && nameLen == 8 && strncasecmp(header_line, "Location", 8) == 0
        && SG(sapi_headers).http_response_code == 200) {
        SG(sapi_headers).http_response_code = 302;
    }
    return KOVO_SUCCESS;
}

int sapi_header_op(sapi_header_op_enum op, void *arg)
{
    if (SG(headers_sent)) {
        kovo_error(E_WARNING, "Cannot modify header information - headers already sent");
        return KOVO_FAILURE;
    }
    switch (op) {
    case SAPI_HEADER_SET_STATUS:
        SG(sapi_headers).http_response_code = int(reinterpret_cast<intptr_t>(arg));
        SG(sapi_headers).http_status_line = nullptr;
        return KOVO_SUCCESS;
    case SAPI_HEADER_REPLACE:
    case SAPI_HEADER_ADD: {
        const sapi_header_line *l = static_cast<const sapi_header_line *>(arg);
        if (!l || !l->line) {
            return KOVO_FAILURE;
        }
        int r = sapi_add_header_ex(const_cast<char *>(l->line), l->line_len, 1, op == SAPI_HEADER_REPLACE);
        if (r == KOVO_SUCCESS && l->response_code) {
            SG(sapi_headers).http_response_code = int(l->response_code);
        }
        return r;
    }
    case SAPI_HEADER_DELETE:
    case SAPI_HEADER_DELETE_ALL: {
        const sapi_header_line *l = static_cast<const sapi_header_line *>(arg);
        bool all = op == SAPI_HEADER_DELETE_ALL;
        if (!all && (!l || !l->line || !l->line_len || memchr(l->line, ':', l->line_len))) {
            return KOVO_FAILURE;
        }
        sapi_header_struct h;
        h.header = all ? const_cast<char *>("") : const_cast<char *>(l->line);
        h.header_len = all ? 0 : l->line_len;
        if (sapi_module.header_handler) {
            sapi_module.header_handler(&h, op, &SG(sapi_headers));
        }
        removeHeaders(h.header, h.header_len);
        return KOVO_SUCCESS;
    }
    }
    return KOVO_FAILURE;
}

int sapi_send_headers(void)
{
    if (SG(headers_sent)) {
        return KOVO_SUCCESS;
    }
    SG(headers_sent) = 1;
    int r = SAPI_HEADER_DO_SEND;
    if (sapi_module.send_headers) {
        r = sapi_module.send_headers(&SG(sapi_headers));
    }
    if (r == SAPI_HEADER_DO_SEND && sapi_module.send_header) {
        for (kovo_llist_element *e = SG(sapi_headers).headers.head; e; e = e->next) {
            sapi_module.send_header(reinterpret_cast<sapi_header_struct *>(e->data), SG(server_context));
        }
        sapi_module.send_header(nullptr, SG(server_context));
    }
    return r == SAPI_HEADER_SEND_FAILED ? KOVO_FAILURE : KOVO_SUCCESS;
}

void sapi_flush(void)
{
    if (sapi_module.flush) {
        sapi_module.flush(SG(server_context));
    }
}

size_t php_printf(const char *format, ...)
{
    char *buf = nullptr;
    va_list ap;
    va_start(ap, format);
    int n = vasprintf(&buf, format, ap);
    va_end(ap);
    if (n < 0) {
        return 0;
    }
    size_t r = php_output_write(buf, size_t(n));
    free(buf);
    return r;
}

php_stream *php_stream_memory_open(const char *buf, size_t length)
{
    MemoryData *d = static_cast<MemoryData *>(emalloc(sizeof(MemoryData)));
    d->cap = length ? length : 16;
    d->buf = static_cast<char *>(emalloc(d->cap));
    if (length) {
        memcpy(d->buf, buf, length);
    }
    d->len = length;
    return newStream(&g_memoryOps, d, "php://memory");
}

php_stream *php_stream_open_wrapper(const char *path, const char *mode, int options, kovo_string **opened_path)
{
    if (opened_path) {
        *opened_path = nullptr;
    }
    if (strcasecmp(path, "php://input") == 0) {
        php_stream *body = SG(request_info).request_body;
        if (!body) {
            return php_stream_memory_open("", 0);
        }
        kovo_off_t keep = php_stream_tell(body);
        php_stream_rewind(body);
        kovo_string *all = php_stream_copy_to_mem(body, 0, 0);
        php_stream_seek(body, keep, SEEK_SET);
        php_stream *s = php_stream_memory_open(all ? all->val : "", all ? all->len : 0);
        if (all) {
            kovo_string_release(all);
        }
        return s;
    }
    if (strcasecmp(path, "php://memory") == 0 || strncasecmp(path, "php://temp", 10) == 0) {
        return php_stream_memory_open("", 0);
    }
    if (strncmp(path, "php://", 6) == 0) {
        if (options & REPORT_ERRORS) {
            kovo_error(E_WARNING, "%s: failed to open stream: operation failed", path);
        }
        return nullptr;
    }
    const char *file = strncmp(path, "file://", 7) == 0 ? path + 7 : path;
    FILE *fp = fopen(file, mode);
    if (!fp) {
        if (options & REPORT_ERRORS) {
            kovo_error(E_WARNING, "%s: failed to open stream: %s", path, strerror(errno));
        }
        return nullptr;
    }
    if (opened_path) {
        char buf[KOVO_MAXPATHLEN];
        if (expand_filepath(file, buf)) {
            *opened_path = kovo_string_init(buf, strlen(buf), 0);
        }
    }
    return newStream(&g_fileOps, fp, file);
}

size_t php_stream_read(php_stream *stream, char *buf, size_t size)
{
    return stream->ops->read ? stream->ops->read(stream, buf, size) : 0;
}

size_t php_stream_write(php_stream *stream, const char *buf, size_t count)
{
    return stream->ops->write ? stream->ops->write(stream, buf, count) : 0;
}

int php_stream_seek(php_stream *stream, kovo_off_t offset, int whence)
{
    kovo_off_t n;
    if (!stream->ops->seek) {
        return -1;
    }
    return stream->ops->seek(stream, offset, whence, &n);
}

int php_stream_rewind(php_stream *stream)
{
    return php_stream_seek(stream, 0, SEEK_SET);
}

kovo_off_t php_stream_tell(php_stream *stream)
{
    return stream->position;
}

int php_stream_eof(php_stream *stream)
{
    return stream->eof;
}

int php_stream_close(php_stream *stream)
{
    if (!stream) {
        return 0;
    }
    int r = stream->ops->close ? stream->ops->close(stream, 1) : 0;
    if (stream->orig_path) {
        efree(stream->orig_path);
    }
    efree(stream);
    return r;
}

kovo_string *php_stream_copy_to_mem(php_stream *src, size_t maxlen, int persistent)
{
    kovo_string *r = kovo_string_alloc(0, persistent);
    r->val[0] = '\0';
    char buf[8192];
    for (;;) {
        size_t want = sizeof buf;
        if (maxlen && r->len + want > maxlen) {
            want = maxlen - r->len;
        }
        if (!want) {
            break;
        }
        size_t n = php_stream_read(src, buf, want);
        if (!n) {
            break;
        }
        size_t old = r->len;
        r = kovo_string_realloc(r, old + n, persistent);
        memcpy(r->val + old, buf, n);
        r->val[old + n] = '\0';
    }
    if (r->len == 0) {
        kovo_string_release(r);
        return nullptr;
    }
    return r;
}
