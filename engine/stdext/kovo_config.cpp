// The global directives table of the extension support library.

#include "kovo_config.h"

#include "KApplicationParametersRegistry.h"
#include "KDaemonUsers.h"
#include "kovo_global_declarations.h"
#include "kovo_process_memo.h"
#include "kovo_process_room.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSet>

namespace {

const size_t PATH_BUFFER = 4096;

kovo_hash_table g_table;
int g_tableReady = 0;
kovo_hash_table g_reloadSet;
int g_reloadSetReady = 0;
int g_reloadFlag = 0;
int g_showReadError = 1;
char g_openedPath[PATH_BUFFER];
char g_staticPath[PATH_BUFFER];

const char *directoryDirective(int index)
{
    static const char *const table[] = {"kovo.install_dir", "kovo.pid_dir",  "kovo.temp_dir",   "kovo.conf_dir",
                                        "kovo.log_dir",     "kovo.data_dir", "kovo.ini_scandir"};
    if (index < 0 || index >= int(sizeof table / sizeof table[0])) {
        return nullptr;
    }
    return table[index];
}

const char *const g_acceptedPrefixes[] = {"kovo_", "kovo.", "kps.", "kds.", "java.", "oxlen.", "opcache.",
                                          "sess_cluster."};

// The directives that may change on a reload.
const char *const g_reloadNames[] = {
    "kovo_accelerator.max_wasted_percentage", "kovo_accelerator.max_warmup_hits",
    "kovo_accelerator.consistency_checks", "kovo_accelerator.force_restart_timeout",
    "kovo_accelerator.perform_timings", "kovo_accelerator.validate_timestamps",
    "kovo_accelerator.max_cached_filesize", "kovo_accelerator.revalidate_freq", "kovo_accelerator.min_free_disk",
    "kovo_accelerator.user_blacklist_filename", "kovo_accelerator.compress_blacklist_filename",
    "kovo_accelerator.dups_fix", "kovo_gui_password", "kovo_monitor.max_var_len", "kovo_monitor.warmup_requests",
    "kovo_monitor.load_sample_freq", "kovo_monitor.rotate_freq", "kovo_monitor.reconnect_timeout",
    "kovo_monitor.watch_functions", "kovo_monitor.watch_results", "kovo_monitor.enable", "kovo_monitor.error_level",
    "kovo_monitor.error_level.severe", "kovo_monitor.silence_level", "kovo_monitor.max_script_runtime_load_cutoff",
    "kovo_monitor.report_variables_data", "kovo_monitor.max_script_runtime", "kovo_monitor.max_function_runtime",
    "kovo_monitor.max_memory_usage", "kovo_monitor.max_load", "kovo_monitor.max_script_runtime.severe",
    "kovo_monitor.max_function_runtime.severe", "kovo_monitor.max_memory_usage.severe",
    "kovo_monitor.max_load.severe", "kovo_monitor.max_time_dev", "kovo_monitor.max_output_dev",
    "kovo_monitor.max_mem_dev", "kovo_monitor.max_time_dev.severe", "kovo_monitor.max_output_dev.severe",
    "kovo_monitor.max_mem_dev.severe", "kovo_monitor.mem_threshold", "kovo_monitor.time_threshold",
    "kovo_monitor.output_threshold", "kovo_monitor.event_overload_threshold",
    "kovo_monitor.disable_script_runtime_after_function_runtime", "kovo_monitor.longscript.enable",
    "kovo_monitor.longfunction.enable", "kovo_monitor.kovoerror.enable", "kovo_monitor.devscript.enable",
    "kovo_monitor.funcerror.enable", "kovo_monitor.devmem.enable", "kovo_monitor.outsize.enable",
    "kovo_monitor.memsize.enable", "kovo_monitor.load.enable", "kovo_monitor.custom.enable",
    "kovo_monitor.security_filtered_variables", "kovo_debugger.allow_hosts", "kovo_debugger.deny_hosts",
    "kovo_debugger.allow_tunnel", "kovo_debugger.max_msg_size", "kovo_debugger.expose_remotely", "kds.enable",
    "kds.min_file_size", "kds.disable_byterange", "kovo_jq.debug_level", "kovo_jq.max_queue_depth",
    "kovo_jq.initial_backoff", "kovo_jq.backoff_factor", "kovo_jq.max_exec_failures", "kovo_jq.allowed_hosts",
    "kovo_jq.max_history_time", "kovo_jq.history_refresh_interval", "kovo_central.web_service.enable",
    "kovo_central.error_logging", "kovo_central.gui_address", "kovo_central.node_address"};

void stringDtor(kval *v)
{
    if (KV_IS_STRING(v)) {
        kovo_string_release(KV_STR(v));
    }
}

void fillReloadSet()
{
    if (g_reloadSetReady) {
        return;
    }
    kovo_hash_init(&g_reloadSet, 128, nullptr, 1);
    for (const char *name : g_reloadNames) {
        kval nothing;
        KVAL_NULL(&nothing);
        kovo_hash_str_update(&g_reloadSet, name, strlen(name), &nothing);
    }
    g_reloadSetReady = 1;
}

// A directive whose name speaks of a secret stays out of PHP's configuration
// hash, which any hosted script can read with get_cfg_var().
bool isSecretName(const char *name, size_t len)
{
    static const char *const words[] = {"password", "secret", "key"};
    for (const char *word : words) {
        size_t wlen = strlen(word);
        for (size_t i = 0; i + wlen <= len; i++) {
            if (strncasecmp(name + i, word, wlen) == 0) {
                return true;
            }
        }
    }
    return false;
}

void storeString(kovo_hash_table *ht, const char *name, size_t len, const char *value, size_t value_len)
{
    kval v;
    KVAL_STR(&v, kovo_string_init(value, value_len, 1));
    kovo_hash_str_update(ht, name, len, &v);
}

// Makes the table anew. Secret directives of the table it replaces are kept:
// they live nowhere else.
void createTable()
{
    kovo_hash_table secrets;
    bool hadTable = g_tableReady != 0;
    if (hadTable) {
        kovo_hash_init(&secrets, 8, stringDtor, 1);
        kovo_string *key;
        kval *val;
        KOVO_HASH_FOREACH_STR_KEY_VAL(&g_table, key, val) {
            if (key && KV_IS_STRING(val) && isSecretName(key->val, key->len)) {
                storeString(&secrets, key->val, key->len, KV_STRVAL(val), KV_STRLEN(val));
            }
        } KOVO_HASH_FOREACH_END();
        kovo_hash_destroy(&g_table);
    }
    kovo_hash_init(&g_table, 64, stringDtor, 1);
    g_tableReady = 1;
    if (hadTable) {
        kovo_string *key;
        kval *val;
        KOVO_HASH_FOREACH_STR_KEY_VAL(&secrets, key, val) {
            storeString(&g_table, key->val, key->len, KV_STRVAL(val), KV_STRLEN(val));
        } KOVO_HASH_FOREACH_END();
        kovo_hash_destroy(&secrets);
    }
}

// Callers have checked that the two fit.
void joinPath(char *out, size_t size, const char *dir, const char *name)
{
    size_t dirLen = strlen(dir);
    size_t nameLen = strlen(name);
    if (dirLen + nameLen + 2 > size) {
        out[0] = '\0';
        return;
    }
    memcpy(out, dir, dirLen);
    out[dirLen] = '/';
    memcpy(out + dirLen + 1, name, nameLen + 1);
}

bool acceptedName(const char *name, size_t len)
{
    if (len <= 4) {
        return false;
    }
    for (const char *prefix : g_acceptedPrefixes) {
        size_t plen = strlen(prefix);
        if (len >= plen && strncmp(name, prefix, plen) == 0) {
            return true;
        }
    }
    return false;
}

// A directive an ini file gives: kept in the table and in PHP's
// configuration when it is one of the suite's.
void takeEntry(const char *name, size_t len, const char *value, size_t valueLen)
{
    if (!acceptedName(name, len)) {
        return;
    }
    if (g_reloadFlag && !kovo_hash_str_exists(&g_reloadSet, name, len)) {
        return;
    }
    storeString(&g_table, name, len, value, valueLen);
    if (!isSecretName(name, len)) {
        storeString(php_ini_get_configuration_hash(), name, len, value, valueLen);
    }
}

void entryCallback(kval *arg1, kval *arg2, kval *arg3, int callback_type, void *arg)
{
    (void)arg3, (void)arg;
    if (callback_type != KOVO_INI_PARSER_ENTRY || !arg1 || !arg2 || !KV_IS_STRING(arg1) || !KV_IS_STRING(arg2)) {
        return;
    }
    takeEntry(KV_STRVAL(arg1), KV_STRLEN(arg1), KV_STRVAL(arg2), KV_STRLEN(arg2));
}

void reportReadError(const char *path, int error)
{
    if (g_showReadError) {
        g_showReadError = 0;
        kovo_error(E_WARNING, "Failed to read ini file [%s], %s", path, strerror(error));
    }
}

// Opens an ini file to read, with its status; null when it cannot be read
// (said once, unless the file is missing and that may be). Never blocks on
// a FIFO.
FILE *openIniFile(const char *path, bool silentWhenMissing, struct stat *st)
{
    if (stat(path, st) != 0) {
        if (!silentWhenMissing) {
            reportReadError(path, errno);
        }
        return nullptr;
    }
    if (S_ISDIR(st->st_mode)) {
        reportReadError(path, EISDIR);
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FILE *fp = fd < 0 ? nullptr : fdopen(fd, "r");
    if (!fp) {
        reportReadError(path, errno);
        if (fd >= 0) {
            close(fd);
        }
    }
    return fp;
}

// Parses one ini file into the table; false when it cannot be read.
bool parseFile(const char *path)
{
    struct stat st;
    FILE *fp = openIniFile(path, false, &st);
    if (!fp) {
        return false;
    }
    kovo_file_handle fh;
    kovo_stream_init_fp(&fh, fp, path);
    kovo_parse_ini_file(&fh, 1, KOVO_INI_SCANNER_NORMAL, entryCallback, nullptr);
    kovo_file_handle_dtor(&fh);
    return true;
}

// A PHP error at the fatal level that does not end start-up: the caller
// answers with a failure instead.
void fatalError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fatalError(const char *format, ...)
{
    char message[2 * PATH_BUFFER + 256];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    int exitStatus = EG(exit_status);
    kovo_try {
        kovo_error(E_ERROR, "%s", message);
    } kovo_catch {
        EG(exit_status) = exitStatus;
    } kovo_end_try;
}

const char *textOf(const char *name)
{
    kval v;
    if (kovo_config_get_entry(name, strlen(name), &v) != 0 || !KV_IS_STRING(&v)) {
        return nullptr;
    }
    return KV_STRVAL(&v);
}

long numberOf(const char *name, long absent)
{
    const char *text = textOf(name);
    return text ? strtol(text, nullptr, 10) : absent;
}

// What the reading of the global directives file found, said once the
// extension's log is set up.
QStringList g_globalFileProblems;

// The global directives file as the engine's parser reads an ini file in
// normal mode (words, quotes, constants), one line at a time, a line ending
// at CR, LF or CR LF: a line the parser refuses costs that line only, where
// the parser itself would read no further. The values of declared
// directives are then checked as the daemons check them: one that does not
// convert is read as its declared default. What is read and the texts of
// the file's faults are made once a process: every extension of the process
// takes them from there.
struct GlobalReading {
    QList<QPair<QByteArray, QByteArray>> values;
    QStringList problems;
};

// The file to read: opened, not yet read.
struct GlobalFile {
    QString path;
    FILE *fp;
    bool regular;
};

// What the parser gave for one line. Only plain entries with a value count:
// a name without one (what follows a value that ends at a quote or a NUL,
// as in "a=''" or "a=1''") is passed over, as PHP passes it over.
struct LineEntries {
    QList<QPair<QByteArray, QByteArray>> entries;
    bool section = false;
    bool nameAlone = false;
};

void collectLineEntry(kval *arg1, kval *arg2, kval *, int callback_type, void *arg)
{
    LineEntries *line = static_cast<LineEntries *>(arg);
    if (callback_type == KOVO_INI_PARSER_SECTION) {
        line->section = true;
    } else if (callback_type == KOVO_INI_PARSER_ENTRY && !arg2) {
        line->nameAlone = true;
    } else if (callback_type == KOVO_INI_PARSER_ENTRY && arg1 && KV_IS_STRING(arg1) && KV_IS_STRING(arg2)) {
        line->entries.append(qMakePair(QByteArray(KV_STRVAL(arg1), int(KV_STRLEN(arg1))),
                                       QByteArray(KV_STRVAL(arg2), int(KV_STRLEN(arg2)))));
    }
}

// Bytes as text, all of them: a NUL does not end it.
QString allOf(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

// The lines of the file without their ends.
QList<QByteArray> linesOf(const QByteArray &contents)
{
    QList<QByteArray> lines;
    int from = 0;
    for (int i = 0; i < contents.size(); i++) {
        if (contents[i] == '\r' || contents[i] == '\n') {
            lines.append(contents.mid(from, i - from));
            if (contents[i] == '\r' && i + 1 < contents.size() && contents[i + 1] == '\n') {
                i++;
            }
            from = i + 1;
        }
    }
    if (from < contents.size()) {
        lines.append(contents.mid(from));
    }
    return lines;
}

// A switch's value as PHP's words read it: On, Yes and True "1", Off, No,
// False and None the empty text, in quotes or not (unquoted the parser has
// made them so already), in any case.
QString switchValue(const QString &value)
{
    const QString word = value.toLower();
    if (word == QLatin1String("on") || word == QLatin1String("yes") || word == QLatin1String("true")) {
        return QStringLiteral("1");
    }
    if (word == QLatin1String("off") || word == QLatin1String("no") || word == QLatin1String("false")
        || word == QLatin1String("none")) {
        return QLatin1String("");
    }
    return value;
}

GlobalReading readAsTheEngineDoes(const GlobalFile &file)
{
    GlobalReading reading;
    const QString where = QFileInfo(file.path).absoluteFilePath();
    QFile input;
    if (!file.regular || !input.open(file.fp, QIODevice::ReadOnly)) {
        reading.problems << QStringLiteral("Cannot read the global directives file %1: %2")
                                .arg(where, file.regular ? input.errorString() : QStringLiteral("it is no regular file"));
        return reading;
    }
    const QList<QByteArray> lines = linesOf(input.readAll());

    // Every entry the parser gave, and what is wrong, with its line.
    struct Entry {
        int line;
        QByteArray name;
        QByteArray value;
    };
    QList<Entry> entries;
    QList<QPair<int, QString>> problems;
    for (int i = 0; i < lines.size(); i++) {
        // The line as a line of a file, with its end.
        const QByteArray text = lines[i] + '\n';
        const QString shown = allOf(lines[i].trimmed());
        LineEntries line;
        char why[256];
        const bool read = kovo_parse_ini_text(text.constData(), size_t(text.size()), KOVO_INI_SCANNER_NORMAL,
                                              collectLineEntry, &line, why, sizeof why)
                          == KOVO_SUCCESS;
        // The daemons' words for a line without "=", which they do not read
        // either, and for a line of names without values.
        if ((line.nameAlone && line.entries.isEmpty()) || (!read && !lines[i].contains('='))) {
            problems.append(qMakePair(i + 1, QStringLiteral("\"%1\" is no name=value line; it is not used").arg(shown)));
            continue;
        }
        if (!read) {
            problems.append(qMakePair(i + 1, QStringLiteral("%1: %2; the line is not used")
                                                 .arg(shown, QString::fromUtf8(why))));
            continue;
        }
        if (line.section) {
            problems.append(qMakePair(i + 1, QStringLiteral("%1: this file has no sections; the lines after "
                                                            "it are read as if it were not there")
                                                 .arg(shown)));
        }
        for (const auto &entry : line.entries) {
            entries.append({i + 1, entry.first, entry.second});
        }
    }

    QHash<QString, KParameterDescriptor> declared;
    for (const KParameterDescriptor &declaration : kovoGlobalDeclarations()) {
        declared.insert(declaration.name(), declaration);
    }
    QSet<QByteArray> later;
    for (int i = entries.size() - 1; i >= 0; i--) {
        Entry &entry = entries[i];
        // Only the value that counts, the last one of its name, is checked.
        const bool overridden = later.contains(entry.name);
        later.insert(entry.name);
        const auto found = declared.constFind(allOf(entry.name));
        if (overridden || found == declared.constEnd()) {
            continue;
        }
        QString value = allOf(entry.value);
        if (found->type() == QVariant::Bool) {
            value = switchValue(value);
            entry.value = value.toUtf8();
            // Off as the parser leaves it, which the daemons' words do not hold.
            if (value.isEmpty()) {
                continue;
            }
        }
        QString readAs;
        const QString text = KApplicationParametersRegistry::globalValueProblem(*found, value, &readAs);
        if (!text.isEmpty()) {
            problems.append(qMakePair(entry.line, text));
            entry.value = readAs.toUtf8();
        }
    }
    for (const Entry &entry : entries) {
        reading.values.append(qMakePair(entry.name, entry.value));
    }
    std::stable_sort(problems.begin(), problems.end(),
                     [](const QPair<int, QString> &a, const QPair<int, QString> &b) { return a.first < b.first; });
    for (const auto &p : problems) {
        // A NUL of a line or a value is shown, not written to the log.
        const QString text = QString(p.second).replace(QChar(0), QLatin1String("\\0"));
        reading.problems << QStringLiteral("%1:%2: %3").arg(where, QString::number(p.first), text);
    }
    return reading;
}

// The reading as one block of plain bytes: the number of values, each name
// and value, then the problems; every text as its length and its bytes.
void appendText(QByteArray &block, const QByteArray &text)
{
    const quint32 length = quint32(text.size());
    block.append(reinterpret_cast<const char *>(&length), sizeof length);
    block.append(text);
}

char *makeReadingBlock(void *arg, size_t *size)
{
    const GlobalReading reading = readAsTheEngineDoes(*static_cast<const GlobalFile *>(arg));
    QByteArray block;
    const quint32 count = quint32(reading.values.size());
    block.append(reinterpret_cast<const char *>(&count), sizeof count);
    for (const auto &value : reading.values) {
        appendText(block, value.first);
        appendText(block, value.second);
    }
    for (const QString &problem : reading.problems) {
        appendText(block, problem.toUtf8());
    }
    char *out = static_cast<char *>(malloc(size_t(block.size())));
    if (out) {
        memcpy(out, block.constData(), size_t(block.size()));
        *size = size_t(block.size());
    }
    return out;
}

// Takes the reading's values into the table and its problems for the log.
void takeReadingBlock(const char *data, size_t size, void *)
{
    const char *const end = data + size;
    const auto next = [&data, end](const char **text, quint32 *length) {
        if (size_t(end - data) < sizeof *length) {
            return false;
        }
        memcpy(length, data, sizeof *length);
        data += sizeof *length;
        if (size_t(end - data) < *length) {
            return false;
        }
        *text = data;
        data += *length;
        return true;
    };
    quint32 count = 0;
    if (size < sizeof count) {
        return;
    }
    memcpy(&count, data, sizeof count);
    data += sizeof count;
    const char *name, *value;
    quint32 nameLength, valueLength;
    for (quint32 i = 0; i < count && next(&name, &nameLength) && next(&value, &valueLength); i++) {
        takeEntry(name, nameLength, value, valueLength);
    }
    const char *problem;
    quint32 problemLength;
    while (next(&problem, &problemLength)) {
        g_globalFileProblems << QString::fromUtf8(problem, int(problemLength));
    }
}

// A function of the process's one shared library (StdExtProcess): of the
// copy another extension loaded, else of the one beside the extension's real
// file, else of the one on the extension's own search path (the build
// tree's). Not a library the extension needs: loaded through a link in
// another folder (PHP's extension folder, say), an extension would look for
// it beside the link, and not load at all. Null without it.
void *processFunction(const char *symbol)
{
    if (void *loaded = dlsym(RTLD_DEFAULT, symbol)) {
        return loaded;
    }
    static void *const library = []() -> void * {
        const char *const name = "libStdExtProcess.so";
        void *found = nullptr;
        Dl_info self;
        char real[PATH_MAX];
        if (!dladdr(reinterpret_cast<void *>(&processFunction), &self) || !self.dli_fname) {
            return dlopen(name, RTLD_NOW | RTLD_GLOBAL);
        }
        if (realpath(self.dli_fname, real)) {
            std::string beside(real);
            beside.erase(beside.find_last_of('/') + 1).append(name);
            found = dlopen(beside.c_str(), RTLD_NOW | RTLD_GLOBAL);
        }
        // Else along this extension's own search path. Not by dlopen of the
        // bare name: that searches the caller's path, which a runtime that
        // wraps dlopen (a sanitizer's) makes its own.
        void *own = found ? nullptr : dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        Dl_serinfo size;
        if (own && dlinfo(own, RTLD_DI_SERINFOSIZE, &size) == 0) {
            std::vector<char> room(size.dls_size);
            Dl_serinfo *paths = reinterpret_cast<Dl_serinfo *>(room.data());
            if (dlinfo(own, RTLD_DI_SERINFOSIZE, paths) == 0 && dlinfo(own, RTLD_DI_SERINFO, paths) == 0) {
                for (unsigned int i = 0; !found && i < paths->dls_cnt; ++i) {
                    const std::string candidate = std::string(paths->dls_serpath[i].dls_name) + '/' + name;
                    found = dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL);
                }
            }
        }
        if (own) {
            dlclose(own);
        }
        return found ? found : dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    }();
    return library ? dlsym(library, symbol) : nullptr;
}

// The memo place: without it every extension reads the global file for itself.
decltype(&kovo_process_memo) processMemo()
{
    static const auto memo = reinterpret_cast<decltype(&kovo_process_memo)>(processFunction("kovo_process_memo"));
    return memo;
}

// The daemon users' reader of the process: every extension's copy keeps its
// state in one room, so that a worker reads the declaration once, and a
// change one copy reads is the one every copy's checks ask. Without the
// library each extension reads for itself.
void shareDaemonUsers()
{
    static const bool shared = []() {
        const auto room = reinterpret_cast<decltype(&kovo_process_room)>(processFunction("kovo_process_room"));
        const KDaemonUsers::Room wanted = KDaemonUsers::room();
        if (room) {
            KDaemonUsers::share(room(wanted.key, strlen(wanted.key), wanted.size, wanted.make));
        }
        return true;
    }();
    (void)shared;
}

// Reads the global directives file into the table. A missing file is passed
// over in silence; one that cannot be read is reported once.
void readGlobalFile(const char *path)
{
    g_globalFileProblems.clear();
    struct stat st;
    const std::unique_ptr<FILE, int (*)(FILE *)> fp(openIniFile(path, true, &st), fclose);
    if (!fp || fstat(fileno(fp.get()), &st) != 0) {
        return;
    }
    // The file as it is now: a process that reads it again after a change
    // reads the change. The form of the block and of the reading comes
    // first, for extensions of another release in the same process.
    QByteArray key("global directives reading 3");
    key.append('\0').append(path).append('\0');
    for (const auto &part : {quint64(st.st_dev), quint64(st.st_ino), quint64(st.st_size), quint64(st.st_mtim.tv_sec),
                             quint64(st.st_mtim.tv_nsec), quint64(st.st_ctim.tv_sec), quint64(st.st_ctim.tv_nsec)}) {
        key.append(reinterpret_cast<const char *>(&part), sizeof part);
    }
    GlobalFile file{QString::fromLocal8Bit(path), fp.get(), S_ISREG(st.st_mode)};
    if (const auto memo = processMemo()) {
        memo(key.constData(), size_t(key.size()), makeReadingBlock, takeReadingBlock, &file);
        return;
    }
    size_t size = 0;
    if (char *block = makeReadingBlock(&file, &size)) {
        takeReadingBlock(block, size, nullptr);
        free(block);
    }
}

} // namespace

kovo_hash_table *kovo_config_hash_get(void)
{
    if (!g_tableReady && kovo_config_hash_init() == -1) {
        return nullptr;
    }
    return &g_table;
}

int kovo_config_hash_init(void)
{
    fillReloadSet();
    createTable();
    return kovo_config_parse_ini_files();
}

int kovo_config_hash_init_scandir(const char *dir)
{
    fillReloadSet();
    createTable();
    DIR *d = opendir(dir);
    if (!d) {
        kovo_error(E_WARNING, "Failed to open the scandir [%s]: %s", dir, strerror(errno));
        return -1;
    }
    size_t dirLen = strlen(dir);
    while (struct dirent *e = readdir(d)) {
        const char *dot = strrchr(e->d_name, '.');
        if (!dot || strcmp(dot + 1, "ini") != 0) {
            continue;
        }
        size_t nameLen = strlen(e->d_name);
        if (nameLen + dirLen + 2 > PATH_BUFFER) {
            kovo_error(E_WARNING, "Will not parse [%s]: the path is too long", e->d_name);
            continue;
        }
        char path[PATH_BUFFER];
        joinPath(path, sizeof path, dir, e->d_name);
        parseFile(path);
    }
    if (closedir(d) != 0) {
        kovo_error(E_WARNING, "Failed to close the scandir [%s]: %s", dir, strerror(errno));
    }
    return 0;
}

int kovo_config_parse_ini_files(void)
{
    if (!g_tableReady) {
        return -1;
    }
    // Copies: parsing the global directives file may replace these values
    // in the table, which frees the texts the table held.
    auto copyOf = [](const char *name, std::string &out) -> const char * {
        char *value = nullptr;
        cfg_get_string(name, &value);
        if (!value) {
            return nullptr;
        }
        out = value;
        return out.c_str();
    };
    std::string confDirText, scanDirText, iniFileText;
    const char *confDir = copyOf("kovo.conf_dir", confDirText);
    const char *scanDir = copyOf("kovo.ini_scandir", scanDirText);
    const char *iniFile = copyOf("kovo.ini_file", iniFileText);

    if (confDir) {
        char path[PATH_BUFFER];
        snprintf(path, sizeof path, "%s/KovoGlobalDirectives.ini", confDir);
        readGlobalFile(path);
    } else {
        g_globalFileProblems.clear();
    }
    // The users the node's daemons run as, for this process's clients of
    // their sockets and its checks of their files (the tracer's crash report
    // too, which may only use what is known beforehand).
    shareDaemonUsers();
    const QString untrusted = KDaemonUsers::take(confDir ? QFile::decodeName(confDir) : QString());
    if (!untrusted.isEmpty()) {
        g_globalFileProblems << untrusted;
    }
    const char *envScanDir = getenv("PHP_INI_SCAN_DIR");
    if (envScanDir) {
        return kovo_config_hash_init_scandir(envScanDir);
    }
    if (!scanDir) {
        if (!iniFile) {
            return 0;
        }
        if (!confDir) {
            fatalError("%s was specified (%s), but %s was not: can't locate the ini file", "kovo.ini_file", iniFile,
                       "kovo.conf_dir");
            return -1;
        }
        if (strlen(confDir) + strlen(iniFile) + 2 > PATH_BUFFER) {
            fatalError("ini file path too long (%s: %s, %s: %s)", "kovo.conf_dir", confDir, "kovo.ini_file", iniFile);
            return -1;
        }
        joinPath(g_openedPath, sizeof g_openedPath, confDir, iniFile);
        return parseFile(g_openedPath) ? 0 : -1;
    }
    if (!confDir) {
        fatalError("%s was specified (%s), but %s was not: can't locate the scandir", "kovo.ini_scandir", scanDir,
                   "kovo.conf_dir");
        return -1;
    }
    if (strlen(confDir) + strlen(scanDir) + 2 > PATH_BUFFER) {
        fatalError("scandir path too long (%s: %s, %s: %s)", "kovo.conf_dir", confDir, "kovo.ini_scandir", scanDir);
        return -1;
    }
    joinPath(g_openedPath, sizeof g_openedPath, confDir, scanDir);
    return kovo_config_hash_init_scandir(g_openedPath);
}

int kovo_config_register_entries(void)
{
    kovo_hash_table *table = kovo_config_hash_get();
    if (!table) {
        return -1;
    }
    kovo_hash_table dropped;
    kovo_hash_init(&dropped, 4, nullptr, 1);
    kovo_string *key;
    kval *val;
    KOVO_HASH_FOREACH_STR_KEY_VAL(table, key, val) {
        if (!key || !KV_IS_STRING(val)) {
            continue;
        }
        kovo_ini_entry *entry = kovo_ini_find_entry(key->val, key->len);
        if (!entry) {
            continue;
        }
        if (strstr(entry->name->val, "kovo_bytefast.")) {
            kval nothing;
            KVAL_NULL(&nothing);
            kovo_hash_update(&dropped, key, &nothing);
            continue;
        }
        kovo_string *copy = kovo_string_init(KV_STRVAL(val), KV_STRLEN(val), 1);
        if (entry->on_modify
            && entry->on_modify(entry, copy, entry->mh_arg1, entry->mh_arg2, entry->mh_arg3, PHP_INI_STAGE_STARTUP)
                   != KOVO_SUCCESS) {
            kovo_string_release(copy);
            continue;
        }
        // A value changed since start-up keeps its original for the restore.
        if (entry->value && !(entry->modified && entry->value == entry->orig_value)) {
            kovo_string_release(entry->value);
        }
        entry->value = copy;
    } KOVO_HASH_FOREACH_END();
    KOVO_HASH_FOREACH_STR_KEY_VAL(&dropped, key, val) {
        kovo_hash_del(table, key);
    } KOVO_HASH_FOREACH_END();
    kovo_hash_destroy(&dropped);
    return 0;
}

int kovo_config_get_entry(const char *name, size_t name_len, kval *out)
{
    kval *v = kovo_config_get_entry_kval(name, name_len);
    if (!v) {
        return -1;
    }
    KVAL_COPY_VALUE(out, v);
    return 0;
}

kval *kovo_config_get_entry_kval(const char *name, size_t name_len)
{
    kovo_hash_table *table = kovo_config_hash_get();
    kval *v = table ? kovo_hash_str_find(table, name, name_len) : nullptr;
    if (!v) {
        v = kovo_hash_str_find(php_ini_get_configuration_hash(), name, name_len);
    }
    return v;
}

int kovo_cfg_get_string(const char *name, char **out)
{
    kovo_hash_table *table = kovo_config_hash_get();
    kval *v = table ? kovo_hash_str_find(table, name, strlen(name)) : nullptr;
    if (!v || !KV_IS_STRING(v)) {
        *out = nullptr;
        return -1;
    }
    *out = KV_STRVAL(v);
    return 0;
}

void kovo_config_replace_value(const char *name, size_t name_len, const char *value, size_t value_len)
{
    kval *v = kovo_config_get_entry_kval(name, name_len);
    if (v) {
        if (KV_IS_STRING(v)) {
            kovo_string_release(KV_STR(v));
            KVAL_STR(v, kovo_string_init(value, value_len, 1));
        }
        return;
    }
    kovo_hash_table *table = kovo_config_hash_get();
    if (!table) {
        createTable();
        table = &g_table;
    }
    storeString(table, name, name_len, value, value_len);
}

int kovo_config_reload(void)
{
    g_reloadFlag = 1;
    int r = g_tableReady ? kovo_config_parse_ini_files() : kovo_config_hash_init();
    if (r != 0) {
        return -1;
    }
    return kovo_config_register_entries();
}

int kovo_config_reload_directive(const char *name)
{
    return g_reloadSetReady && kovo_hash_str_exists(&g_reloadSet, name, strlen(name)) ? 1 : 0;
}

void kovo_config_hash_shutdown(void)
{
    if (g_tableReady) {
        kovo_hash_destroy(&g_table);
        g_tableReady = 0;
    }
    if (g_reloadSetReady) {
        kovo_hash_destroy(&g_reloadSet);
        g_reloadSetReady = 0;
    }
}

const char *kovo_get_ini_opened_path(void)
{
    return g_openedPath;
}

int kovo_translate_path(char *result, size_t size, const char *path, int dir_index)
{
    if (!path) {
        path = "";
    }
    if (path[0] == '/') {
        return snprintf(result, size, "%s", path);
    }
    const char *directive = directoryDirective(dir_index);
    const char *dir = directive ? textOf(directive) : nullptr;
    if (!dir) {
        return 0;
    }
    return snprintf(result, size, "%s%c%s", dir, '/', path);
}

int kovo_alloc_translate_path(char **out, const char *path, int dir_index)
{
    if (!path) {
        path = "";
    }
    if (path[0] == '/') {
        *out = strdup(path);
        return int(strlen(path));
    }
    const char *directive = directoryDirective(dir_index);
    const char *dir = directive ? textOf(directive) : nullptr;
    if (!dir) {
        return 0;
    }
    size_t len = strlen(dir) + 1 + strlen(path);
    char *joined = static_cast<char *>(malloc(len + 1));
    int n = snprintf(joined, len + 1, "%s%c%s", dir, '/', path);
    *out = joined;
    return n;
}

const char *kovo_static_translate_path(const char *path, int dir_index)
{
    int n = kovo_translate_path(g_staticPath, sizeof g_staticPath, path, dir_index);
    return n > 0 ? g_staticPath : nullptr;
}

int kovo_directive_to_bool(const char *text)
{
    if (!text) {
        return 0;
    }
    return strcmp(text, "1") == 0 || strcasecmp(text, "on") == 0 || strcasecmp(text, "yes") == 0
        || strcasecmp(text, "true") == 0;
}

unsigned int kovo_get_httpd_uid(void)
{
    return static_cast<unsigned int>(numberOf("kovo.httpd_uid", -1));
}

unsigned int kovo_get_httpd_gid(void)
{
    const char *text = textOf("kovo.httpd_gid");
    return text ? static_cast<unsigned int>(strtol(text, nullptr, 10)) : kovo_get_httpd_uid();
}

const char *kovo_get_pid_dir(void) { return textOf("kovo.pid_dir"); }
const char *kovo_get_logs_dir(void) { return textOf("kovo.log_dir"); }
const char *kovo_get_install_dir(void) { return textOf("kovo.install_dir"); }
const char *kovo_get_temp_dir(void) { return textOf("kovo.temp_dir"); }
const char *kovo_get_ui_logs_dir(void) { return textOf("kovo.ui.log_dir"); }
const char *kovo_get_ui_temp_dir(void) { return textOf("kovo.ui.temp_dir"); }
const char *kovo_get_conf_dir(void) { return textOf("kovo.conf_dir"); }
const char *kovo_get_scan_dir(void) { return textOf("kovo.ini_scandir"); }
const char *kovo_get_data_dir(void) { return textOf("kovo.data_dir"); }
const char *kovo_get_user_name(void) { return textOf("kovo.user_name"); }
long kovo_get_node_id(void) { return numberOf("kovo.node_id", 0); }
const char *kovo_get_stats_dir(void) { return textOf("kovo_statistics.data_dir"); }
const char *kovo_get_apm_dir(void) { return textOf("kovo_url_scope.data_dir"); }
const char *kovo_get_webserver_type(void) { return textOf("kovo.webserver_type"); }
const char *kovo_get_webserver_pid_file(void) { return textOf("kovo.webserver_pid_file"); }
const char *kovo_get_apache_service_name(void) { return textOf("kovo.apache_service_name"); }
int kovo_generates_unique_events(void) { return kovo_directive_to_bool(textOf("kovo.monitor_generate_unique_events")); }
int kovo_disable_event_buffering(void) { return kovo_directive_to_bool(textOf("kovo.monitor_disable_event_buffering")); }

long kovo_get_stats_enabled(void)
{
    const char *text = textOf("kovo_statistics.enable");
    if (text) {
        return strtol(text, nullptr, 10);
    }
    static const char name[] = "kovo_statistics.enable";
    return long(kovo_ini_long(name, sizeof name - 1, 0));
}

long kovo_get_apd_port(void) { return numberOf("kovo.deployment_daemon_port", 10064); }
long kovo_get_nca_port(void) { return numberOf("kovo.user_webserver_port", 10083); }

kovo_stats_intervals kovo_get_stats_report_intervals(void)
{
    kovo_stats_intervals r = {0, 0, 0};
    const char *daily = textOf("kovo_statistics.report_interval_daily");
    if (!daily) {
        return r;
    }
    r.daily = int32_t(strtol(daily, nullptr, 10));
    const char *weekly = textOf("kovo_statistics.report_interval_weekly");
    if (!weekly) {
        return r;
    }
    r.weekly = int32_t(strtol(weekly, nullptr, 10));
    const char *monthly = textOf("kovo_statistics.report_interval_monthly");
    if (monthly) {
        r.monthly = int32_t(strtol(monthly, nullptr, 10));
    }
    return r;
}

int32_t kovo_get_stats_base_report_interval(void)
{
    return kovo_get_stats_report_intervals().daily;
}

const char *kovo_get_php_x_power_line(void) { return textOf("kovo.php_sapi_version_header"); }
const char *kovo_get_stats_discarded_extensions(void) { return textOf("kovo_statistics.discard_extensions"); }
const char *kovo_get_stats_origin_headers(void) { return textOf("kovo_statistics.geo_remote_addr"); }
const char *kovo_get_statsd_connection_string(void) { return textOf("kovo.statsd_connection_string"); }

const char *kovo_get_internal_ports(void)
{
    const char *text = textOf("kovo.internal_ports");
    return text ? text : "10081,10082,10083";
}

long kovo_enable_privacy(void) { return numberOf("kovo.enable_privacy", 0); }
long kovo_in_docker(void) { return numberOf("kovo.in_docker", 0); }
long kovo_enable_route(void) { return numberOf("kovo.enable_route", 0); }

float kovo_route_suggest_interval(void)
{
    const char *text = textOf("kovo.route_suggest_interval");
    return text ? float(strtod(text, nullptr)) : 0.0f;
}

void kovo_config_check_global_directives(KDebug::StreamId log)
{
    kovo_config_hash_get();
    for (const QString &problem : g_globalFileProblems) {
        KLOG(log, KDebug::KWARNING) << problem;
    }
}
