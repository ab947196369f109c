// A minimal session module: session_start gives the request a session id
// (the client's cookie or a new one), $_SESSION and the session cookie.

#include "KovoStandins.h"

#include "kovo_internal.h"

#include <stdio.h>
#include <string.h>

#include <random>

extern "C" {
KOVO_API php_ps_globals ps_globals;
}

namespace {

struct SessionSettings {
    char *save_handler;
    char *name;
    kovo_bool use_cookies;
    kovo_bool use_strict_mode;
} g_settings;

KOVO_INI_BEGIN(session_ini)
    KOVO_STD_INI_ENTRY("session.save_handler", "files", PHP_INI_ALL, OnUpdateString, save_handler, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.name", "PHPSESSID", PHP_INI_ALL, OnUpdateStringUnempty, name, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.use_cookies", "1", PHP_INI_ALL, OnUpdateBool, use_cookies, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.use_strict_mode", "0", PHP_INI_ALL, OnUpdateBool, use_strict_mode, SessionSettings, g_settings)
    KOVO_INI_ENTRY("session.hash_bits_per_character", "5", PHP_INI_ALL, nullptr)
KOVO_INI_END()

kovo_string *newId()
{
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuv";
    static std::mt19937 rng(std::random_device{}());
    char id[27];
    for (int i = 0; i < 26; i++) {
        id[i] = alphabet[rng() % 32];
    }
    id[26] = '\0';
    return kovo_string_init(id, 26, 0);
}

bool validId(const char *s, size_t len)
{
    if (len == 0 || len > 128) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' || c == '-')) {
            return false;
        }
    }
    return true;
}

KIF_FUNCTION(session_start)
{
    (void)execute_data;
    if (PS(session_status) == php_session_active) {
        kovo_error(E_NOTICE, "A session had already been started - ignoring session_start()");
        RETURN_TRUE;
    }
    bool fresh = true;
    kovo_is_auto_global_str("_COOKIE", 7);
    kval *cookies = kovo_hash_str_find(&EG(symbol_table), "_COOKIE", 7);
    const char *name = g_settings.name ? g_settings.name : "PHPSESSID";
    kval *given = cookies && KV_IS_ARRAY(cookies) ? kovo_hash_str_find(KV_ARR(cookies), name, strlen(name)) : nullptr;
    if (PS(id)) {
        kovo_string_release(PS(id));
        PS(id) = nullptr;
    }
    if (given && KV_IS_STRING(given) && validId(KV_STRVAL(given), KV_STRLEN(given)) && !g_settings.use_strict_mode) {
        PS(id) = kovo_string_copy(KV_STR(given));
        fresh = false;
    } else {
        PS(id) = newId();
    }
    PS(session_status) = php_session_active;
    PS(save_handler_name) = g_settings.save_handler;
    kval session;
    kovo_array_init(&session);
    kovo_hash_str_update(&EG(symbol_table), "_SESSION", 8, &session);
    if (fresh && g_settings.use_cookies) {
        char header[256];
        int n = snprintf(header, sizeof header, "Set-Cookie: %s=%s; path=/", name, PS(id)->val);
        sapi_add_header_ex(header, size_t(n), 0, 0);
    }
    KovoRecord::add({{"ev", "session_start"}, {"id", QString::fromUtf8(PS(id)->val)}, {"new", fresh}});
    RETURN_TRUE;
}

KIF_FUNCTION(session_id)
{
    (void)execute_data;
    if (PS(id)) {
        RETURN_STR(kovo_string_copy(PS(id)));
    }
    RETURN_EMPTY_STRING();
}

KIF_FUNCTION(session_status)
{
    (void)execute_data;
    RETURN_LONG(PS(session_status));
}

KIF_FUNCTION(session_write_close)
{
    (void)execute_data;
    if (PS(session_status) != php_session_active) {
        RETURN_FALSE;
    }
    PS(session_status) = php_session_none;
    RETURN_TRUE;
}

KIF_FUNCTION(session_regenerate_id)
{
    (void)execute_data;
    if (PS(session_status) != php_session_active) {
        RETURN_FALSE;
    }
    kovo_string_release(PS(id));
    PS(id) = newId();
    RETURN_TRUE;
}

const kovo_function_entry session_functions[] = {
    KOVO_FE(session_start, nullptr)
    KOVO_FE(session_id, nullptr)
    KOVO_FE(session_status, nullptr)
    KOVO_FE(session_write_close, nullptr)
    KOVO_FALIAS(session_commit, session_write_close, nullptr)
    KOVO_FE(session_regenerate_id, nullptr)
    KOVO_FE_END
};

int sessionStartup(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(session_ini);
    KOVO_REGISTER_LONG_CONSTANT("PHP_SESSION_DISABLED", php_session_disabled, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("PHP_SESSION_NONE", php_session_none, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("PHP_SESSION_ACTIVE", php_session_active, CONST_CS | CONST_PERSISTENT);
    return KOVO_SUCCESS;
}

int sessionShutdown(int, int module_number)
{
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

int sessionActivate(int, int)
{
    PS(session_status) = php_session_none;
    PS(id) = nullptr;
    PS(use_cookies) = g_settings.use_cookies;
    PS(use_strict_mode) = g_settings.use_strict_mode;
    PS(session_name) = g_settings.name;
    return KOVO_SUCCESS;
}

int sessionDeactivate(int, int)
{
    if (PS(id)) {
        kovo_string_release(PS(id));
        PS(id) = nullptr;
    }
    PS(session_status) = php_session_none;
    return KOVO_SUCCESS;
}

kovo_module_entry session_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    "session",
    session_functions,
    sessionStartup,
    sessionShutdown,
    sessionActivate,
    sessionDeactivate,
    nullptr,
    "7.1.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)
};

} // namespace

kovo_module_entry *kovo_standin_session_module()
{
    return &session_module;
}
