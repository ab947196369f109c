// The extension support library's portable formatter.

#include "kovo_format.h"

#include "kovo_alloc.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace {

const int MAX_INT_DIGITS = 20;
const int MAX_FRACTION_DIGITS = 9;

// Counts every character and stores those that fit.
struct Output {
    char *buffer;
    size_t size;
    size_t count;

    void put(char c)
    {
        if (buffer && size > 0 && count < size - 1) {
            buffer[count] = c;
        }
        count++;
    }
    void put(const char *s, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            put(s[i]);
        }
    }
    void fill(char c, int n)
    {
        for (int i = 0; i < n; i++) {
            put(c);
        }
    }
    size_t placed() const
    {
        if (!buffer || size == 0) {
            return 0;
        }
        return count < size - 1 ? count : size - 1;
    }
    void finish()
    {
        if (buffer && size > 0) {
            buffer[placed()] = '\0';
        }
    }
};

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
    char length = 0;
};

// Writes sign + body padded to the width: blanks before the sign, zeros
// after it, or blanks after the body when left-justified.
void emit(Output& out, const Spec& spec, const char *sign, const char *body, size_t bodyLen)
{
    int signLen = int(strlen(sign));
    int pad = spec.width - signLen - int(bodyLen);
    if (pad < 0) {
        pad = 0;
    }
    if (!spec.left && !spec.zero) {
        out.fill(' ', pad);
    }
    out.put(sign, size_t(signLen));
    if (!spec.left && spec.zero) {
        out.fill('0', pad);
    }
    out.put(body, bodyLen);
    if (spec.left) {
        out.fill(' ', pad);
    }
}

const char *signOf(const Spec& spec, bool negative)
{
    if (negative) {
        return "-";
    }
    if (spec.plus) {
        return "+";
    }
    return spec.space ? " " : "";
}

void emitInteger(Output& out, const Spec& spec, unsigned long long magnitude, bool negative, unsigned base, bool upper,
                 bool isSigned)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[MAX_INT_DIGITS + 1];
    int n = 0;
    do {
        tmp[n++] = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude && n < MAX_INT_DIGITS);
    char body[MAX_INT_DIGITS + 1];
    int len = 0;
    int precision = spec.precision > MAX_INT_DIGITS ? MAX_INT_DIGITS : spec.precision;
    for (int i = n; i < precision; i++) {
        body[len++] = '0';
    }
    while (n > 0 && len < MAX_INT_DIGITS) {
        body[len++] = tmp[--n];
    }
    emit(out, spec, isSigned ? signOf(spec, negative) : "", body, size_t(len));
}

void emitFixed(Output& out, const Spec& spec, long double value)
{
    int precision = spec.precision < 0 ? 6 : spec.precision;
    if (precision > MAX_FRACTION_DIGITS) {
        precision = MAX_FRACTION_DIGITS;
    }
    bool negative = value < 0;
    long double a = negative ? -value : value;
    long double whole = floorl(a);
    unsigned long long scale = 1;
    for (int i = 0; i < precision; i++) {
        scale *= 10;
    }
    // Half up, a carry goes into the integer part.
    unsigned long long fraction = (unsigned long long)((a - whole) * (long double)scale + 0.5L);
    if (fraction >= scale) {
        fraction -= scale;
        whole += 1;
    }
    char body[400];
    int len = snprintf(body, sizeof body, "%.0Lf", whole);
    if (len < 0 || len >= int(sizeof body)) {
        len = 0;
    }
    if (precision > 0) {
        len += snprintf(body + len, sizeof body - size_t(len), ".%0*llu", precision, fraction);
    }
    emit(out, spec, signOf(spec, negative), body, size_t(len));
}

} // namespace

int kovo_ext_vsnprintf(char *buffer, size_t size, const char *format, va_list args)
{
    Output out{buffer, size, 0};
    va_list ap;
    va_copy(ap, args);
    for (const char *p = format; p && *p; p++) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        p++;
        Spec spec;
        for (;; p++) {
            if (*p == '-') {
                spec.left = true;
            } else if (*p == '+') {
                spec.plus = true;
            } else if (*p == ' ') {
                spec.space = true;
            } else if (*p == '#') {
                // accepted, no effect
            } else if (*p == '0') {
                spec.zero = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            spec.width = va_arg(ap, int);
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            p++;
        } else {
            while (*p >= '0' && *p <= '9') {
                spec.width = spec.width * 10 + (*p++ - '0');
            }
        }
        if (*p == '.') {
            p++;
            spec.precision = 0;
            if (*p == '*') {
                spec.precision = va_arg(ap, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9') {
                    spec.precision = spec.precision * 10 + (*p++ - '0');
                }
            }
        }
        if (*p == 'h' || *p == 'l' || *p == 'L') {
            spec.length = *p++;
        }
        if (spec.left) {
            spec.zero = false;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            long long v = spec.length == 'l' ? va_arg(ap, long)
                        : spec.length == 'h' ? (short)va_arg(ap, int)
                                             : va_arg(ap, int);
            unsigned long long m = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
            emitInteger(out, spec, m, v < 0, 10, false, true);
            break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v = spec.length == 'l' ? va_arg(ap, unsigned long)
                                 : spec.length == 'h' ? (unsigned short)va_arg(ap, unsigned int)
                                                      : va_arg(ap, unsigned int);
            unsigned base = *p == 'o' ? 8 : *p == 'u' ? 10 : 16;
            emitInteger(out, spec, v, false, base, *p == 'X', false);
            break;
        }
        case 'c': {
            char c = char(va_arg(ap, int));
            emit(out, spec, "", &c, 1);
            break;
        }
        case '%':
            out.put('%');
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s) {
                s = "<NULL>";
            }
            size_t len = spec.precision >= 0 ? strnlen(s, size_t(spec.precision)) : strlen(s);
            emit(out, spec, "", s, len);
            break;
        }
        case 'p': {
            Spec plain = spec;
            plain.plus = plain.space = false;
            emitInteger(out, plain, (unsigned long long)(uintptr_t)va_arg(ap, void *), false, 16, false, false);
            break;
        }
        case 'n': {
            size_t placed = out.placed();
            if (spec.length == 'h') {
                *va_arg(ap, short *) = short(placed);
            } else if (spec.length == 'l') {
                *va_arg(ap, long *) = long(placed);
            } else {
                *va_arg(ap, int *) = int(placed);
            }
            break;
        }
        case 'f':
            emitFixed(out, spec, spec.length == 'L' ? va_arg(ap, long double) : (long double)va_arg(ap, double));
            break;
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            // Never used by the system: the argument is taken, nothing printed.
            if (spec.length == 'L') {
                (void)va_arg(ap, long double);
            } else {
                (void)va_arg(ap, double);
            }
            break;
        case '\0':
            p--; // a lone '%' at the end
            break;
        default:
            break;
        }
    }
    va_end(ap);
    out.finish();
    return int(out.count);
}

int kovo_ext_snprintf(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = kovo_ext_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int kovo_alloc_vprintf(char **out, const char *format, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    int n = kovo_ext_vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    char *buffer = static_cast<char *>(emalloc(size_t(n) + 2));
    va_list write;
    va_copy(write, args);
    kovo_ext_vsnprintf(buffer, size_t(n) + 1, format, write);
    va_end(write);
    *out = buffer;
    return n + 1;
}

int kovo_alloc_printf(char **out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = kovo_alloc_vprintf(out, format, args);
    va_end(args);
    return n;
}

int kovo_realloc_printf(char **inout, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int n = kovo_ext_vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    size_t old = 0;
    if (!*inout) {
        *inout = static_cast<char *>(emalloc(size_t(n) + 2));
    } else {
        old = strlen(*inout);
        *inout = static_cast<char *>(erealloc(*inout, old + size_t(n) + 2));
    }
    kovo_ext_vsnprintf(*inout + old, size_t(n) + 1, format, args);
    va_end(args);
    return int(old) + n + 1;
}
