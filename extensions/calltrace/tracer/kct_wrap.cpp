/*
 * Marks the functions named by a directive so that they can be recognised by a flag.
 * kovo_wrap_functions() splits the comma-separated value: a plain name is looked up and marked at
 * once, "name*" is collected as a prefix, and "@path" reads further names and prefixes from a
 * file. The collected prefixes are then compiled into regular expressions and the engine's
 * function table is walked once against them. The list lives only for that call; the flags on the
 * functions are the lasting result. Allocation and compile failures skip the item concerned and
 * are not reported.
 */
#include "kct_wrap.h"

#include "kct_globals.h"
#include "kct_log.h"

#include <ctype.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct _kovo_regexp_list {
    regex_t expression;
    kovo_regexp_list *next;
};

namespace {

const int Growth = 32;
const size_t MaxPattern = 12286;

bool needsEscape(char c)
{
    // strchr() also finds the string's terminator, so NUL has to be excluded separately.
    return strchr("^.[]$()|*+?{}\\", c) != nullptr && c != '\0';
}

void compileAndAppend(kovo_watchedlist *list, const char *pattern)
{
    kovo_regexp_list *node = static_cast<kovo_regexp_list *>(calloc(1, sizeof(kovo_regexp_list)));
    if (!node) {
        return;
    }
    // Only match or no match is asked for, so no subexpression positions are kept. A pattern that
    // does not compile is dropped, and its prefixes then match nothing.
    if (regcomp(&node->expression, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        free(node);
        return;
    }
    // Walking the address of the links makes the first node and later ones the same case; calloc
    // has already ended the new node's own link.
    kovo_regexp_list **tail = &list->regexp_list;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = node;
}

// One item of the directive or a line of a wrap file: "name*" is a prefix,
// anything else a function name.
void addItem(kovo_watchedlist *list, const char *item, size_t length)
{
    if (length == 0) {
        return;
    }
    if (item[length - 1] == '*') {
        kovo_monitor_watchedlist_add_path(list, item, int(length - 1));
        return;
    }
    // The item may be a slice of the directive with a comma after it, so the lookup needs a
    // terminated copy.
    char *name = static_cast<char *>(malloc(length + 1));
    if (!name) {
        return;
    }
    memcpy(name, item, length);
    name[length] = '\0';
    kovo_monitor_wrap_function(name);
    free(name);
}

void mark(kovo_function *function)
{
    function->common.fn_flags |= KCT_WRAP_MARKER;
}

} // namespace

void kovo_monitor_watchedlist_init(kovo_watchedlist *list)
{
    // Reads the old contents, so a new list must be zeroed before its first init; a used one is
    // emptied here.
    if (list->entries || list->regexp_list) {
        kovo_monitor_watchedlist_shutdown(list);
    }
    list->entries = static_cast<kovo_watchedlist_entry *>(calloc(Growth, sizeof(kovo_watchedlist_entry)));
    list->size = 0;
    // pos is the number of allocated entries and size the number in use. After a failed allocation
    // pos is 0, and the first add tries again through realloc on a null pointer.
    list->pos = list->entries ? Growth : 0;
    list->regexp_list = nullptr;
}

void kovo_monitor_watchedlist_add_path(kovo_watchedlist *list, const char *text, int length)
{
    // One pair of enclosing quotes is removed: "str_" in quotes, length 6, becomes the 4
    // characters within. An empty pair leaves length 0 and is ignored.
    if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
        text++;
        length -= 2;
    }
    if (length <= 0) {
        return;
    }
    if (list->size >= list->pos) {
        kovo_watchedlist_entry *grown = static_cast<kovo_watchedlist_entry *>(
            realloc(list->entries, size_t(list->pos + Growth) * sizeof(kovo_watchedlist_entry)));
        if (!grown) {
            return;
        }
        list->entries = grown;
        list->pos += Growth;
    }
    kovo_watchedlist_entry *entry = &list->entries[list->size];
    entry->path = static_cast<char *>(malloc(size_t(length) + 1));
    if (!entry->path) {
        // size has not grown yet, so the next add reuses this slot.
        return;
    }
    memcpy(entry->path, text, size_t(length));
    entry->path[length] = '\0';
    entry->path_length = length;
    entry->id = list->size;
    list->size++;
}

void kovo_monitor_watchedlist_update_regexp(kovo_watchedlist *list)
{
    int i = 0;
    while (i < list->size) {
        // Prefixes go into one pattern while its estimated size stays below the limit.
        size_t estimate = 6;
        int last = i;
        for (;;) {
            // Allows for every character being escaped, plus a separator. For str_ and a.b the
            // estimate is 6 + 10 + 8 = 24 bytes, while ^(str_|a\.b) needs 13 with its NUL. The
            // first prefix of a group is taken without a limit check, so an overlong one gets a
            // pattern of its own and the loop still advances.
            estimate += 2 * size_t(list->entries[last].path_length) + 2;
            if (last + 1 >= list->size
                || estimate + 2 * size_t(list->entries[last + 1].path_length) > MaxPattern) {
                break;
            }
            last++;
        }
        char *pattern = static_cast<char *>(malloc(estimate));
        if (!pattern) {
            // Patterns appended for earlier groups stay usable.
            return;
        }
        size_t at = 0;
        pattern[at++] = '^';
        pattern[at++] = '(';
        for (int k = i; k <= last; k++) {
            if (k > i) {
                pattern[at++] = '|';
            }
            for (int c = 0; c < list->entries[k].path_length; c++) {
                const char ch = list->entries[k].path[c];
                if (needsEscape(ch)) {
                    pattern[at++] = '\\';
                }
                pattern[at++] = ch;
            }
        }
        pattern[at++] = ')';
        pattern[at] = '\0';
        compileAndAppend(list, pattern);
        free(pattern);
        i = last + 1;
    }
}

bool kovo_monitor_watchedlist_is_watched(const kovo_watchedlist *list, const char *name)
{
    for (const kovo_regexp_list *node = list->regexp_list; node; node = node->next) {
        if (regexec(&node->expression, name, 0, nullptr, 0) == 0) {
            return true;
        }
    }
    return false;
}

void kovo_monitor_watchedlist_shutdown(kovo_watchedlist *list)
{
    for (int i = 0; i < list->size; i++) {
        free(list->entries[i].path);
    }
    free(list->entries);
    // Leaves the list as an empty one, so a second shutdown or a new init is harmless.
    list->entries = nullptr;
    list->size = 0;
    list->pos = 0;
    kovo_regexp_list *node = list->regexp_list;
    while (node) {
        kovo_regexp_list *next = node->next;
        regfree(&node->expression);
        free(node);
        node = next;
    }
    list->regexp_list = nullptr;
}

void kovo_monitor_wrap_function(const char *name)
{
    while (*name == ' ' || *name == '\t') {
        name++;
    }
    const size_t length = strlen(name);
    char *lower = static_cast<char *>(malloc(length + 1));
    if (!lower) {
        return;
    }
    // Function and class tables are keyed by lower-case names. The loop runs through length so
    // that the NUL is copied too.
    for (size_t i = 0; i <= length; i++) {
        lower[i] = char(tolower(static_cast<unsigned char>(name[i])));
    }
    kovo_trace_logf(KCT_LOG_DBG2, "Wrapping function %s", lower);
    kovo_function *function = nullptr;
    const char *separator = strstr(lower, "::");
    if (separator) {
        const char *method = separator + 2;
        // For "PDO::query" the class is looked up by the first 3 characters, "pdo", and then
        // "query" in that class's own table.
        kovo_class_entry *ce = static_cast<kovo_class_entry *>(
            kovo_hash_str_find_ptr(EG(class_table), lower, size_t(separator - lower)));
        if (ce) {
            function = static_cast<kovo_function *>(kovo_hash_str_find_ptr(&ce->function_table, method, strlen(method)));
        } else {
            function = static_cast<kovo_function *>(kovo_hash_str_find_ptr(EG(function_table), method, strlen(method)));
        }
    } else {
        function = static_cast<kovo_function *>(kovo_hash_str_find_ptr(EG(function_table), lower, length));
    }
    if (function) {
        mark(function);
    } else {
        kovo_trace_logf(KCT_LOG_DBG3, "Wrapping %s - not found", lower);
    }
    free(lower);
}

void kovo_wrap_function_from_file(const char *path, kovo_watchedlist *list)
{
    while (*path == ' ' || *path == '\t') {
        path++;
    }
    if (!*path) {
        kovo_trace_log(KCT_LOG_DBG1, "Empty wrap filename");
        return;
    }
    kovo_trace_logf(KCT_LOG_DBG2, "Reading wrap file %s", path);
    FILE *file = fopen(path, "r");
    if (!file) {
        kovo_trace_logf(KCT_LOG_WARNING, "Failed to open wrap file %s", path);
        return;
    }
    char line[1022];
    while (fgets(line, sizeof line, file)) {
        size_t length = strlen(line);
        // Strips both characters of a CRLF ending; a blank line thereby becomes length 0, which
        // addItem() skips.
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
            line[--length] = '\0';
        }
        // A name is marked right away, while a prefix only joins the list and takes effect once
        // the caller has compiled it.
        addItem(list, line, length);
    }
    fclose(file);
}

void kovo_wrap_wildcard(kovo_watchedlist *list)
{
    kovo_string *key;
    void *pointer;
    (void)pointer;
    kval *value;
    // Covers the global function table only; methods are marked by their full class::method name.
    KOVO_HASH_FOREACH_STR_KEY_VAL(EG(function_table), key, value) {
        if (key && kovo_monitor_watchedlist_is_watched(list, key->val)) {
            mark(static_cast<kovo_function *>(KV_PTR(value)));
        }
    } KOVO_HASH_FOREACH_END();
}

void kovo_wrap_functions(const char *directive)
{
    kovo_watchedlist list;
    memset(&list, 0, sizeof list);
    kovo_monitor_watchedlist_init(&list);
    const char *item = directive ? directive : "";
    while (*item) {
        const char *end = strchr(item, ',');
        const size_t length = end ? size_t(end - item) : strlen(item);
        // Blanks before an item are skipped (the names are looked up without them).
        size_t skip = 0;
        while (skip < length && (item[skip] == ' ' || item[skip] == '\t')) {
            skip++;
        }
        const char *text = item + skip;
        const size_t textLength = length - skip;
        if (textLength > 0) {
            if (text[textLength - 1] == '*') {
                kovo_monitor_watchedlist_add_path(&list, text, int(textLength - 1));
            } else if (text[0] == '@') {
                // textLength bytes are exactly enough: the '@' is dropped and the NUL takes its
                // place.
                char *path = static_cast<char *>(malloc(textLength));
                if (path) {
                    memcpy(path, text + 1, textLength - 1);
                    path[textLength - 1] = '\0';
                    kovo_wrap_function_from_file(path, &list);
                    free(path);
                }
            } else {
                addItem(&list, text, textLength);
            }
        }
        // Steps over the comma, or onto the terminator after the last item. Empty items, as in
        // "a,,b", have length 0 and were passed over.
        item = end ? end + 1 : item + length;
    }
    if (list.size > 0) {
        // Matching uses the compiled patterns, not the entries, so this must come before the walk.
        // With no prefixes the walk is saved.
        kovo_monitor_watchedlist_update_regexp(&list);
        kovo_wrap_wildcard(&list);
    }
    kovo_monitor_watchedlist_shutdown(&list);
}
