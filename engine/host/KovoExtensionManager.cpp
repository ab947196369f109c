// The extension-manager extension: the engine extension that other
// extensions tell when they disable themselves (set_extension_disabled,
// found through this extension's library handle).

#include "KovoStandins.h"

#include "kovo_internal.h"

#include <string.h>

#include <list>
#include <string>

namespace {
// The names given to disabled extensions, kept (and freed) with the process.
std::list<std::string> g_disabledNames;
} // namespace

extern "C" KOVO_API void set_extension_disabled(const char *name, const char *reason)
{
    KovoRecord::add({{"ev", "extension_disabled"},
                     {"name", QString::fromUtf8(name ? name : "")},
                     {"reason", QString::fromUtf8(reason ? reason : "")}});
    if (!name) {
        return;
    }
    // The disabled entry keeps its place in the list without handlers.
    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
        if (ext->name && strcmp(ext->name, name) == 0) {
            g_disabledNames.push_back(std::string("DISABLED ") + name);
            ext->name = const_cast<char *>(g_disabledNames.back().c_str());
            ext->startup = nullptr;
            ext->shutdown = nullptr;
            ext->activate = nullptr;
            ext->deactivate = nullptr;
            ext->message_handler = nullptr;
            ext->op_array_handler = nullptr;
            ext->statement_handler = nullptr;
            ext->fcall_begin_handler = nullptr;
            ext->fcall_end_handler = nullptr;
            ext->op_array_ctor = nullptr;
            ext->op_array_dtor = nullptr;
            ext->op_array_persist_calc = nullptr;
            ext->op_array_persist = nullptr;
            break;
        }
    }
}

namespace {

kovo_extension manager = {
    const_cast<char *>("Kovo Extension Manager"),
    const_cast<char *>("1.0"),
    const_cast<char *>("Kovo Technologies"),
    const_cast<char *>(""),
    const_cast<char *>(""),
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
    KOVO_EXTENSION_FOOTER(nullptr)
};

} // namespace

kovo_extension *kovo_standin_extension_manager()
{
    return &manager;
}
