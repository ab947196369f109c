/*
 * Walks the argument list one option per call, with the position held in `_index` and, inside a
 * group of short options, in `_groupPos`. `next` handles a long option in a single call, while a
 * group is spread over several calls and `_index` moves on only when the group is used up. Errors
 * return '?' after stepping past the bad option, so a caller can keep calling until -1.
 */
#include "TrxOptionParser.h"

#include <cstdio>
#include <cstring>

TrxOptionParser::TrxOptionParser(int argc, char* const* argv, const TrxOption* options, bool showErrors, int argStart)
    : _argc(argc), _argv(argv), _options(options), _showErrors(showErrors), _index(argStart)
{
}

const TrxOption* TrxOptionParser::findShort(char c) const
{
    for (const TrxOption* o = _options; o->opt_char != '-'; ++o)
        if (o->opt_char == c)
            return o;
    return nullptr;
}

const TrxOption* TrxOptionParser::findLong(const char* name, unsigned long length) const
{
    // The name may be followed by "=value", so it is compared by length; equal lengths also stop
    // "out" from matching "output".
    for (const TrxOption* o = _options; o->opt_char != '-'; ++o)
        if (o->opt_name && std::strlen(o->opt_name) == length && std::strncmp(o->opt_name, name, length) == 0)
            return o;
    return nullptr;
}

int TrxOptionParser::fail(const char* what, const char* dash, int length, const char* name) const
{
    // The message prints `_index`, so callers report before they advance it. The precision matters
    // because `name` may point to a single unterminated character.
    if (_showErrors)
        std::fprintf(stderr, "Error in argument %d: %s %s%.*s\n", _index, what, dash, length, name);
    return '?';
}

int TrxOptionParser::next(const char** optarg)
{
    if (_groupPos == 0) {
        if (_index >= _argc || !_argv[_index])
            return -1;
        const char* arg = _argv[_index];
        if (arg[0] != '-' || arg[1] == '\0')
            return -1;
        if (std::strcmp(arg, "--") == 0) {
            ++_index;
            return -1;
        }
        if (arg[1] == '-') {
            const char* name = arg + 2;
            const char* eq = std::strchr(name, '=');
            const int length = int(eq ? eq - name : int(std::strlen(name)));
            const TrxOption* o = findLong(name, (unsigned long)length);
            if (!o) {
                const int rc = fail("unknown option", "--", length, name);
                ++_index;
                return rc;
            }
            if (o->need_param) {
                // "--name=" yields an empty value, not an error. `optarg` is left untouched for
                // options without a parameter.
                if (eq) {
                    *optarg = eq + 1;
                } else if (_index + 1 < _argc) {
                    *optarg = _argv[++_index];
                } else {
                    const int rc = fail("no argument for option", "--", length, name);
                    ++_index;
                    return rc;
                }
            } else if (eq) {
                const int rc = fail("no argument allowed for option", "--", length, name);
                ++_index;
                return rc;
            }
            ++_index;
            return o->opt_char;
        }
        // For "-li", this call returns 'l' and leaves `_groupPos` at 2; the next returns 'i',
        // resets it to 0 and advances `_index`.
        _groupPos = 1;
    }

    const char* arg = _argv[_index];
    const char c = arg[_groupPos++];
    const bool last = arg[_groupPos] == '\0';
    const char* rest = arg + _groupPos;
    const TrxOption* o = c == '-' ? nullptr : findShort(c);
    if (!o) {
        const int rc = fail("unknown option", "-", 1, &c);
        if (last) {
            _groupPos = 0;
            ++_index;
        }
        return rc;
    }
    if (!o->need_param) {
        if (last) {
            _groupPos = 0;
            ++_index;
        }
        return c;
    }
    // The rest of a group is the option's value; else the next argument is.
    _groupPos = 0;
    // "-ofile" gives "file"; in "-o -x" the value is "-x", even though it looks like an option.
    if (!last) {
        *optarg = rest;
    } else if (_index + 1 < _argc) {
        *optarg = _argv[++_index];
    } else {
        const int rc = fail("no argument for option", "-", 1, &c);
        ++_index;
        return rc;
    }
    ++_index;
    return c;
}
