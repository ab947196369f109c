#ifndef KOVO_EXTENSION_RECORD_H
#define KOVO_EXTENSION_RECORD_H

/* Builds the record an engine extension exports as `kovo_extension_entry`.
 * The record is positional with twenty-odd fields, most of them null in any
 * one extension; naming the hooks that are set keeps one from landing in the
 * slot of its neighbour. Every hook left unnamed stays null, the URL and the
 * copyright stay empty and the resource number stays -1 (none assigned yet):
 *
 *   KOVO_API kovo_extension kovo_extension_entry =
 *       KovoExtensionRecord("Name", "1.0", "Author", name_startup).opArrayHandler(name_op_array).compat(&name_compat);
 */

#include "kovo_extensions.h"

class KovoExtensionRecord
{
public:
    constexpr KovoExtensionRecord(const char *name, const char *version, const char *author,
                                  kovo_startup_func_t startup)
        : _entry()
    {
        _entry.name = text(name);
        _entry.version = text(version);
        _entry.author = text(author);
        _entry.URL = text("");
        _entry.copyright = text("");
        _entry.startup = startup;
        _entry.resource_number = -1;
    }

    constexpr KovoExtensionRecord &url(const char *value) { return set(_entry.URL, text(value)); }
    constexpr KovoExtensionRecord &copyright(const char *value) { return set(_entry.copyright, text(value)); }
    constexpr KovoExtensionRecord &shutdown(kovo_shutdown_func_t f) { return set(_entry.shutdown, f); }
    constexpr KovoExtensionRecord &activate(kovo_activate_func_t f) { return set(_entry.activate, f); }
    constexpr KovoExtensionRecord &deactivate(kovo_deactivate_func_t f) { return set(_entry.deactivate, f); }
    constexpr KovoExtensionRecord &messageHandler(kovo_message_handler_func_t f)
    {
        return set(_entry.message_handler, f);
    }
    constexpr KovoExtensionRecord &opArrayHandler(kovo_op_array_handler_func_t f)
    {
        return set(_entry.op_array_handler, f);
    }
    constexpr KovoExtensionRecord &statementHandler(kovo_statement_handler_func_t f)
    {
        return set(_entry.statement_handler, f);
    }
    constexpr KovoExtensionRecord &fcallBeginHandler(kovo_fcall_begin_handler_func_t f)
    {
        return set(_entry.fcall_begin_handler, f);
    }
    constexpr KovoExtensionRecord &fcallEndHandler(kovo_fcall_end_handler_func_t f)
    {
        return set(_entry.fcall_end_handler, f);
    }
    constexpr KovoExtensionRecord &opArrayCtor(kovo_op_array_ctor_func_t f) { return set(_entry.op_array_ctor, f); }
    constexpr KovoExtensionRecord &opArrayDtor(kovo_op_array_dtor_func_t f) { return set(_entry.op_array_dtor, f); }
    constexpr KovoExtensionRecord &apiNoCheck(int (*f)(int)) { return set(_entry.api_no_check, f); }
    constexpr KovoExtensionRecord &buildIdCheck(int (*f)(const char *)) { return set(_entry.build_id_check, f); }
    constexpr KovoExtensionRecord &opArrayPersistCalc(kovo_op_array_persist_calc_func_t f)
    {
        return set(_entry.op_array_persist_calc, f);
    }
    constexpr KovoExtensionRecord &opArrayPersist(kovo_op_array_persist_func_t f)
    {
        return set(_entry.op_array_persist, f);
    }
    /* The extension's compatibility record, which the runtime library's
     * compatibility check finds in reserved8. */
    constexpr KovoExtensionRecord &compat(const void *record) { return set(_entry.reserved8, const_cast<void *>(record)); }

    constexpr operator kovo_extension() const { return _entry; }

private:
    /* The engine's record is C and takes its texts as char *; nothing writes through them. */
    static constexpr char *text(const char *value) { return const_cast<char *>(value); }

    template <typename Field, typename Value>
    constexpr KovoExtensionRecord &set(Field &field, Value value)
    {
        field = value;
        return *this;
    }

    kovo_extension _entry;
};

#endif /* KOVO_EXTENSION_RECORD_H */
