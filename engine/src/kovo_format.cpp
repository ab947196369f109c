// Text forms of doubles as the engine writes them, and the printf family of
// the layer, whose %G, %g and %H conversions use those forms.

#include "kovo_internal.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

const int kMaxPrecision = 40;
// Room for the longest form: sign, 40 digits, "0." and three leading zeros,
// or a mantissa with an exponent of three digits.
const size_t kBufferSize = 64;

// The significant digits of |value| (no trailing zeros) and the position of
// the decimal point relative to them: value = 0.DIGITS * 10^decpt.
int significantDigits(double value, int precision, char *digits)
{
    char text[kBufferSize];
    if (precision < 0) {
        // The shortest form that reads back as the same double.
        for (int p = 1; p <= 17; p++) {
            snprintf(text, sizeof text, "%.*e", p - 1, value);
            if (strtod(text, nullptr) == value) {
                break;
            }
        }
    } else {
        snprintf(text, sizeof text, "%.*e", precision - 1, value);
    }
    // text is "D.DDDDe±XX" (the point only when there is more than one digit).
    size_t n = 0;
    const char *p = text;
    for (; *p && *p != 'e'; p++) {
        if (*p >= '0' && *p <= '9') {
            digits[n++] = *p;
        }
    }
    while (n > 1 && digits[n - 1] == '0') {
        n--;
    }
    digits[n] = '\0';
    return atoi(p + 1) + 1;
}

} // namespace

size_t kovo_format_double(char *buf, size_t size, double value, int precision, char exp_char)
{
    char out[kBufferSize + 8];
    size_t len = 0;
    if (isnan(value)) {
        len = size_t(snprintf(out, sizeof out, "NAN"));
    } else if (isinf(value)) {
        len = size_t(snprintf(out, sizeof out, value > 0 ? "INF" : "-INF"));
    } else {
        if (precision == 0) {
            precision = 1;
        } else if (precision > kMaxPrecision) {
            precision = kMaxPrecision;
        }
        // Shortest forms switch to an exponent beyond 17 digits, as at precision 17.
        int ndigit = precision < 0 ? 17 : precision;
        char digits[kBufferSize];
        int decpt = value == 0 ? 1 : significantDigits(fabs(value), precision, digits);
        if (value == 0) {
            strcpy(digits, "0");
        }
        int ndigits = int(strlen(digits));
        if (signbit(value)) {
            out[len++] = '-';
        }
        if (decpt < 0 ? decpt < -3 : decpt > ndigit) {
            // D.DDDE+X: a mantissa always has a point, the exponent no leading zeros.
            out[len++] = digits[0];
            out[len++] = '.';
            if (ndigits > 1) {
                memcpy(out + len, digits + 1, size_t(ndigits - 1));
                len += size_t(ndigits - 1);
            } else {
                out[len++] = '0';
            }
            len += size_t(snprintf(out + len, sizeof out - len, "%c%c%d", exp_char, decpt - 1 < 0 ? '-' : '+',
                                   abs(decpt - 1)));
        } else if (decpt <= 0) {
            out[len++] = '0';
            out[len++] = '.';
            for (int i = decpt; i < 0; i++) {
                out[len++] = '0';
            }
            memcpy(out + len, digits, size_t(ndigits));
            len += size_t(ndigits);
        } else {
            for (int i = 0; i < decpt || i < ndigits; i++) {
                if (i == decpt) {
                    out[len++] = '.';
                }
                out[len++] = i < ndigits ? digits[i] : '0';
            }
        }
    }
    out[len] = '\0';
    if (size) {
        size_t copy = len < size ? len : size - 1;
        memcpy(buf, out, copy);
        buf[copy] = '\0';
    }
    return len;
}

namespace {

// Appends one conversion of the C library's kind, consuming its argument.
void appendConversion(std::string *out, const std::string& spec, char conv, const char *length, va_list *ap)
{
    char small[128];
    auto emit = [&](auto arg) {
        int n = snprintf(small, sizeof small, spec.c_str(), arg);
        if (n < 0) {
            return;
        }
        if (size_t(n) < sizeof small) {
            out->append(small, size_t(n));
            return;
        }
        std::string big(size_t(n) + 1, '\0');
        snprintf(&big[0], big.size(), spec.c_str(), arg);
        out->append(big.data(), size_t(n));
    };
    switch (conv) {
    case 'd':
    case 'i':
        if (!strcmp(length, "ll") || !strcmp(length, "q") || !strcmp(length, "j")) {
            emit(va_arg(*ap, long long));
        } else if (!strcmp(length, "l") || !strcmp(length, "z") || !strcmp(length, "t")) {
            emit(va_arg(*ap, long));
        } else {
            emit(va_arg(*ap, int));
        }
        return;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        if (!strcmp(length, "ll") || !strcmp(length, "q") || !strcmp(length, "j")) {
            emit(va_arg(*ap, unsigned long long));
        } else if (!strcmp(length, "l") || !strcmp(length, "z") || !strcmp(length, "t")) {
            emit(va_arg(*ap, unsigned long));
        } else {
            emit(va_arg(*ap, unsigned int));
        }
        return;
    case 'c':
        emit(va_arg(*ap, int));
        return;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'a':
    case 'A':
        if (!strcmp(length, "L")) {
            emit(va_arg(*ap, long double));
        } else {
            emit(va_arg(*ap, double));
        }
        return;
    case 's': {
        const char *s = va_arg(*ap, const char *);
        emit(s ? s : "(null)");
        return;
    }
    case 'p':
        emit(va_arg(*ap, void *));
        return;
    default:
        return;
    }
}

void appendPadded(std::string *out, const char *text, size_t len, int width, bool left, bool zero)
{
    size_t pad = width > 0 && size_t(width) > len ? size_t(width) - len : 0;
    if (left) {
        out->append(text, len);
        out->append(pad, ' ');
    } else if (zero && pad) {
        size_t sign = (*text == '-' || *text == '+') ? 1 : 0;
        out->append(text, sign);
        out->append(pad, '0');
        out->append(text + sign, len - sign);
    } else {
        out->append(pad, ' ');
        out->append(text, len);
    }
}

} // namespace

std::string kovo_format_v(const char *format, va_list ap)
{
    std::string out;
    va_list args;
    va_copy(args, ap);
    for (const char *p = format; *p;) {
        if (*p != '%') {
            const char *next = strchr(p, '%');
            size_t n = next ? size_t(next - p) : strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        std::string spec = "%";
        bool left = false, zero = false, plus = false, space = false;
        for (; *p && strchr("-+ #0'", *p); p++) {
            left = left || *p == '-';
            zero = zero || *p == '0';
            plus = plus || *p == '+';
            space = space || *p == ' ';
            if (*p != '\'') {
                spec += *p;
            }
        }
        int width = 0;
        if (*p == '*') {
            width = va_arg(args, int);
            if (width < 0) {
                left = true;
                spec += '-';
                width = -width;
            }
            spec += std::to_string(width);
            p++;
        } else {
            for (; *p >= '0' && *p <= '9'; p++) {
                width = width * 10 + (*p - '0');
                spec += *p;
            }
        }
        int precision = -1;
        bool hasPrecision = false;
        if (*p == '.') {
            hasPrecision = true;
            p++;
            if (*p == '*') {
                precision = va_arg(args, int);
                p++;
            } else {
                precision = 0;
                for (; *p >= '0' && *p <= '9'; p++) {
                    precision = precision * 10 + (*p - '0');
                }
            }
            if (precision >= 0) {
                spec += "." + std::to_string(precision);
            }
        }
        char length[3] = {0, 0, 0};
        for (int i = 0; i < 2 && *p && strchr("hlLqjzt", *p); p++, i++) {
            length[i] = *p;
        }
        spec += length;
        char conv = *p;
        if (!conv) {
            out.append(start);
            break;
        }
        p++;
        if (conv == 'G' || conv == 'g' || conv == 'H') {
            double d = !strcmp(length, "L") ? double(va_arg(args, long double)) : va_arg(args, double);
            // No precision means six digits; %H with precision -1 is the shortest form.
            int digits = !hasPrecision ? 6 : precision;
            if (digits < 0 && conv != 'H') {
                digits = 6;
            }
            char text[kBufferSize + 2];
            size_t n = 0;
            if ((plus || space) && !signbit(d) && !isnan(d)) {
                text[n++] = plus ? '+' : ' ';
            }
            n += kovo_format_double(text + n, sizeof text - n, d, digits, conv == 'g' ? 'e' : 'E');
            appendPadded(&out, text, n, width, left, zero && !left && isfinite(d));
            continue;
        }
        if (conv == 'n') {
            (void)va_arg(args, void *); // never written through
            continue;
        }
        spec += conv;
        if (!strchr("diuxXocsEeFfaAp", conv)) {
            out.append(start, size_t(p - start)); // not a conversion: kept as written
            continue;
        }
        appendConversion(&out, spec, conv, length, &args);
    }
    va_end(args);
    return out;
}
