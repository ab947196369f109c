#ifndef TESTHEX_H
#define TESTHEX_H

#include <cstdio>
#include <string>

/// Bytes as upper-case hexadecimal pairs separated by spaces ("0A FF"), so
/// that a byte-for-byte comparison shows where two encodings part.
inline std::string hex(const std::string& bytes)
{
    std::string out;
    char two[4];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%s%02X", out.empty() ? "" : " ", unsigned(c));
        out += two;
    }
    return out;
}

#endif // TESTHEX_H
