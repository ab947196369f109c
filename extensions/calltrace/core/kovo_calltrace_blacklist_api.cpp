#include "kovo_calltrace_blacklist_api.h"

#include "KBlackListFilter.h"
#include "KovoServerInfo.h"
#include "kovo_config.h"

#include <cstdlib>
#include <cstring>

int kovo_calltrace_init_blacklist(void)
{
    const char* installDir = kovo_get_install_dir();
    const char* webserverType = kovo_get_webserver_type();
    const KovoServerInfo info(QString::fromUtf8(installDir ? installDir : ""),
                              QString::fromUtf8(webserverType ? webserverType : ""));
    return KBlackListFilter::initialize(info.getEtc(), kovo_enable_privacy() != 0);
}

void kovo_calltrace_blacklist_errmsg(char** errmsg)
{
    if (errmsg)
        *errmsg = KBlackListFilter::getLastErrorMessage();
}

int kovo_calltrace_is_blacklist_function(const char* functionName, const char* scope)
{
    if (!functionName)
        return 0;
    return KBlackListFilter::isBlacklistFunction(functionName, scope) ? 1 : 0;
}

KMaskingPairList_t* kovo_calltrace_is_blacklist_regex_matches_simple(const char* buffer, int len)
{
    if (!buffer || len < 0)
        return nullptr;
    return KBlackListFilter::matchList(buffer, len);
}

KMaskingPairList_t* kovo_calltrace_is_blacklist_regex_matches(const char* buffer)
{
    const char StringType = 6;
    if (!buffer || buffer[0] != StringType)
        return nullptr;
    const char* cursor = buffer + 1;
    int32_t length = 0;
    std::memcpy(&length, cursor, sizeof(length));
    cursor += sizeof(length);
    if (length < 0) {
        // A shortened string: the negated full length, then the count of bytes stored.
        std::memcpy(&length, cursor, sizeof(length));
        cursor += sizeof(length);
    }
    if (length < 0)
        return nullptr;
    return KBlackListFilter::matchList(cursor, length);
}

void kovo_calltrace_masking_pair_free(KMaskingPairList_t** list)
{
    if (!list)
        return;
    KMaskingPairList_t* element = *list;
    while (element) {
        KMaskingPairList_t* next = element->nextElement;
        std::free(element);
        element = next;
    }
    *list = nullptr;
}
