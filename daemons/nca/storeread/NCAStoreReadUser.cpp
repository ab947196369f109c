/*
 * Carries the web server's user between two processes as one word, which option() builds and
 * readOption() takes apart, and tells from a file's mode bits whether that user may write it.
 */
#include "NCAStoreReadUser.h"

namespace
{
const char kOption[] = "--web-server=";

/// 1 to 10 digits, no leading zero, within 32 bits.
bool readId(const std::string& text, size_t from, size_t to, unsigned long& id)
{
    const size_t n = to - from;
    if (n == 0 || n > 10 || (text[from] == '0' && n > 1))
        return false;
    unsigned long long value = 0;
    for (size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + unsigned(text[i] - '0');
    }
    // Ten digits reach 9999999999, so the sum is kept in 64 bits before this test. 4294967295 is
    // refused as well: as a uid_t or gid_t it is -1, which system calls take as "no id".
    if (value > 0xfffffffeULL)
        return false;
    id = static_cast<unsigned long>(value);
    return true;
}
} // namespace

bool NCAStoreReadUser::webServerMayWrite(const struct stat& info, const WebServer& web)
{
    if (!web.known())
        return false;
    // The owner's bits play no part: a file the web server owns with mode 0600 gives false, so a
    // caller must compare st_uid itself.
    return (info.st_gid == web.gid && (info.st_mode & S_IWGRP) != 0) || (info.st_mode & S_IWOTH) != 0;
}

std::string NCAStoreReadUser::option(const WebServer& web)
{
    return kOption + std::to_string(web.uid) + ':' + std::to_string(web.gid);
}

bool NCAStoreReadUser::readOption(const std::string& word, WebServer& web)
{
    const size_t length = sizeof kOption - 1;
    if (word.compare(0, length, kOption) != 0)
        return false;
    const size_t colon = word.find(':', length);
    unsigned long uid = 0, gid = 0;
    if (colon == std::string::npos || !readId(word, length, colon, uid) || !readId(word, colon + 1, word.size(), gid) ||
        uid == 0 || gid == 0)
        return false;
    // Assigned only once both numbers have passed, so a refused word leaves `web` as it was.
    web.uid = uid_t(uid);
    web.gid = gid_t(gid);
    return true;
}
