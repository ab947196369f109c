// The server interface, headers, output and streams.

#include "kovo_internal.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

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

php_stream_ops g_memoryOps = {memWrite, memRead, memClose, nullptr, "MEMORY", memSeek, nullptr, nullptr, nullptr};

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

// Writable: extensions patch the members of a stream's ops in place.
php_stream_ops g_fileOps = {fileWrite, fileRead, fileClose, fileFlush, "STDIO", fileSeek, nullptr, nullptr, nullptr};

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

namespace {

php_stream *openPhpStream(php_stream_wrapper *, const char *path, const char *mode, int options, kovo_string **opened_path, void *)
{
    (void)mode;
    (void)opened_path;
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
    if (options & REPORT_ERRORS) {
        kovo_error(E_WARNING, "%s: failed to open stream: operation failed", path);
    }
    return nullptr;
}

php_stream *openPlainFile(php_stream_wrapper *, const char *path, const char *mode, int options, kovo_string **opened_path, void *)
{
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

php_stream_wrapper_ops g_plainWrapperOps = {openPlainFile, nullptr, nullptr, nullptr, nullptr, "plainfile",
                                            nullptr, nullptr, nullptr, nullptr, nullptr};
php_stream_wrapper_ops g_phpWrapperOps = {openPhpStream, nullptr, nullptr, nullptr, nullptr, "PHP",
                                          nullptr, nullptr, nullptr, nullptr, nullptr};
php_stream_wrapper g_plainWrapper = {&g_plainWrapperOps, nullptr, 0};
php_stream_wrapper g_phpWrapper = {&g_phpWrapperOps, nullptr, 0};

/* Sockets: tcp, udp and unix, connected when made. */
size_t sockWrite(php_stream *s, const char *buf, size_t count)
{
    ssize_t n = send(int(intptr_t(s->abstract)), buf, count, MSG_NOSIGNAL);
    return n < 0 ? 0 : size_t(n);
}

size_t sockRead(php_stream *s, char *buf, size_t count)
{
    ssize_t n = recv(int(intptr_t(s->abstract)), buf, count, 0);
    if (n <= 0) {
        s->eof = 1;
        return 0;
    }
    return size_t(n);
}

int sockClose(php_stream *s, int)
{
    return close(int(intptr_t(s->abstract)));
}

php_stream_ops g_tcpOps = {sockWrite, sockRead, sockClose, nullptr, "tcp_socket", nullptr, nullptr, nullptr, nullptr};
php_stream_ops g_udpOps = {sockWrite, sockRead, sockClose, nullptr, "udp_socket", nullptr, nullptr, nullptr, nullptr};
php_stream_ops g_unixOps = {sockWrite, sockRead, sockClose, nullptr, "unix_socket", nullptr, nullptr, nullptr, nullptr};

php_stream *socketFactory(const char *proto, size_t protolen, const char *resourcename, size_t reslen,
                          const char *persistent_id, int options, int flags, struct timeval *timeout, void *context)
{
    (void)persistent_id, (void)options, (void)flags, (void)context;
    std::string p(proto, protolen), res(resourcename, reslen);
    int fd = -1;
    php_stream_ops *ops = p == "udp" ? &g_udpOps : p == "unix" ? &g_unixOps : &g_tcpOps;
    if (p == "unix") {
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        if (res.size() >= sizeof sa.sun_path) {
            return nullptr;
        }
        memcpy(sa.sun_path, res.c_str(), res.size());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
    } else {
        size_t colon = res.rfind(':');
        if (colon == std::string::npos) {
            return nullptr;
        }
        std::string host = res.substr(0, colon), port = res.substr(colon + 1);
        if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        struct addrinfo hints, *ai = nullptr;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = p == "udp" ? SOCK_DGRAM : SOCK_STREAM;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &ai) != 0) {
            return nullptr;
        }
        for (struct addrinfo *a = ai; a && fd < 0; a = a->ai_next) {
            fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                continue;
            }
            if (timeout) {
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, timeout, sizeof *timeout);
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, timeout, sizeof *timeout);
            }
            if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(ai);
    }
    if (fd < 0) {
        return nullptr;
    }
    return newStream(ops, reinterpret_cast<void *>(intptr_t(fd)), resourcename);
}

kovo_hash_table g_wrappers;
kovo_hash_table g_transports;
bool g_streamTables = false;

// What the tables held at start-up, put back at every request end: ops an
// extension patched and did not restore do not leak into the next request.
struct Saved {
    php_stream_ops *ops;
    php_stream_ops copy;
};
std::vector<Saved> g_savedOps;
php_stream_wrapper_ops g_savedPlainWrapperOps, g_savedPhpWrapperOps;

void initStreamTables()
{
    if (g_streamTables) {
        return;
    }
    g_streamTables = true;
    kovo_hash_init(&g_wrappers, 8, nullptr, 1);
    kovo_hash_str_add_ptr(&g_wrappers, "file", 4, &g_plainWrapper);
    kovo_hash_str_add_ptr(&g_wrappers, "php", 3, &g_phpWrapper);
    kovo_hash_init(&g_transports, 8, nullptr, 1);
    for (const char *t : {"tcp", "udp", "unix"}) {
        kovo_hash_str_add_ptr(&g_transports, t, strlen(t), reinterpret_cast<void *>(socketFactory));
    }
    for (php_stream_ops *ops : {&g_fileOps, &g_memoryOps, &g_tcpOps, &g_udpOps, &g_unixOps}) {
        g_savedOps.push_back(Saved{ops, *ops});
    }
    g_savedPlainWrapperOps = g_plainWrapperOps;
    g_savedPhpWrapperOps = g_phpWrapperOps;
}

} // namespace

kovo_hash_table *php_stream_get_url_stream_wrappers_hash_global(void)
{
    initStreamTables();
    return &g_wrappers;
}

kovo_hash_table *php_stream_xport_get_hash(void)
{
    initStreamTables();
    return &g_transports;
}

void kovo_streams_restore()
{
    if (!g_streamTables) {
        return;
    }
    for (const Saved& s : g_savedOps) {
        // An extension that patched a table and did not put it back is told in the record.
        if (memcmp(s.ops, &s.copy, sizeof s.copy) != 0) {
            KovoRecord::add({{"ev", "stream_ops_left_patched"}, {"label", QString::fromLatin1(s.copy.label)}});
        }
        *s.ops = s.copy;
    }
    g_plainWrapperOps = g_savedPlainWrapperOps;
    g_phpWrapperOps = g_savedPhpWrapperOps;
    for (const char *t : {"tcp", "udp", "unix"}) {
        kovo_hash_str_update_ptr(&g_transports, t, strlen(t), reinterpret_cast<void *>(socketFactory));
    }
}

php_stream *php_stream_open_wrapper(const char *path, const char *mode, int options, kovo_string **opened_path)
{
    if (opened_path) {
        *opened_path = nullptr;
    }
    initStreamTables();
    const char *sep = strstr(path, "://");
    php_stream_wrapper *w = &g_plainWrapper;
    if (sep && sep > path) {
        std::string scheme(path, size_t(sep - path));
        for (char& c : scheme) {
            c = char(tolower(static_cast<unsigned char>(c)));
        }
        w = static_cast<php_stream_wrapper *>(kovo_hash_str_find_ptr(&g_wrappers, scheme.data(), scheme.size()));
        if (!w) {
            if (options & REPORT_ERRORS) {
                kovo_error(E_WARNING, "%s: failed to open stream: no wrapper for \"%s\"", path, scheme.c_str());
            }
            return nullptr;
        }
    }
    php_stream *s = w->wops->stream_opener(w, path, mode, options, opened_path, nullptr);
    if (s && !s->wrapper) {
        s->wrapper = w;
    }
    return s;
}

php_stream *php_stream_xport_create(const char *name, size_t namelen, int options, int flags, const char *persistent_id,
                                    struct timeval *timeout, void *context, kovo_string **error_string, int *error_code)
{
    initStreamTables();
    std::string target(name, namelen);
    size_t sep = target.find("://");
    std::string proto = sep == std::string::npos ? "tcp" : target.substr(0, sep);
    std::string rest = sep == std::string::npos ? target : target.substr(sep + 3);
    typedef php_stream *(*factory_t)(const char *, size_t, const char *, size_t, const char *, int, int,
                                     struct timeval *, void *);
    factory_t f = reinterpret_cast<factory_t>(kovo_hash_str_find_ptr(&g_transports, proto.data(), proto.size()));
    if (!f) {
        if (error_string) {
            std::string text = "Unable to find the socket transport \"" + proto + "\"";
            *error_string = kovo_string_init(text.data(), text.size(), 0);
        }
        return nullptr;
    }
    php_stream *s = f(proto.data(), proto.size(), rest.data(), rest.size(), persistent_id, options, flags, timeout, context);
    if (!s) {
        if (error_code) {
            *error_code = errno;
        }
        if (error_string) {
            const char *text = strerror(errno ? errno : ECONNREFUSED);
            *error_string = kovo_string_init(text, strlen(text), 0);
        }
    }
    return s;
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
