#include "kovo_host_masks.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <string>

namespace
{
const int Match = 0;
const int NoMatch = -1;

bool parseAddress(const std::string& text, uint32_t& address)
{
    in_addr parsed;
    if (::inet_aton(text.c_str(), &parsed) == 0)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

/// A decimal count of 0 to 32, blanks after it allowed. Anything else is
/// refused: a typo must not widen the mask to every host.
bool parseBitCount(const std::string& text, int& bits)
{
    size_t i = 0;
    int value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i] - '0');
        if (value > 32)
            return false;
        ++i;
    }
    if (i == 0)
        return false;
    for (; i < text.size(); ++i) {
        if (!std::isspace(static_cast<unsigned char>(text[i])))
            return false;
    }
    bits = value;
    return true;
}

/// Match or NoMatch for one entry, or -2 when it does not parse.
int matchEntry(uint32_t host, const std::string& entry)
{
    const int Unparsable = -2;
    uint32_t address = 0;
    uint32_t mask = 0xffffffffu;
    const size_t slash = entry.find('/');
    if (slash != std::string::npos && slash + 1 < entry.size()) {
        if (!parseAddress(entry.substr(0, slash), address))
            return Unparsable;
        const std::string maskText = entry.substr(slash + 1);
        if (maskText.find('.') != std::string::npos) {
            if (!parseAddress(maskText, mask))
                return Unparsable;
        } else {
            int bits = 0;
            if (!parseBitCount(maskText, bits))
                return Unparsable;
            if (bits == 0)
                return Match;
            mask = 0xffffffffu << (32 - bits);
        }
    } else if (!parseAddress(entry, address)) {
        return Unparsable;
    }
    return (host & mask) == (address & mask) ? Match : NoMatch;
}
} // namespace

int kovo_match_host_masks(char* host, char* masks, char delimiter)
{
    if (!host || !masks)
        return NoMatch;
    uint32_t address = 0;
    if (!parseAddress(host, address))
        return NoMatch;
    const std::string list(masks);
    if (list.empty())
        return NoMatch;
    size_t start = 0;
    while (true) {
        const size_t end = list.find(delimiter, start);
        std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t first = 0;
        while (first < entry.size() && std::isspace(static_cast<unsigned char>(entry[first])))
            ++first;
        entry.erase(0, first);
        const int result = matchEntry(address, entry);
        if (result == Match)
            return Match;
        if (result != NoMatch)
            return NoMatch; // an entry that does not parse ends the scan
        if (end == std::string::npos || end + 1 >= list.size() || list[end + 1] == delimiter)
            return NoMatch;
        start = end + 1;
    }
}
