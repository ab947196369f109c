// The command-line option parser. It keeps where it is inside a group of
// short options ("-lO") between calls, like the classic getopt.

#include "kovo_getopt.h"

#include <stdio.h>
#include <string.h>

namespace {

int g_arg = -1; // the argument a group position belongs to
int g_pos = 0;  // next character inside it; 0 starts a new argument

const opt_struct *findShort(const opt_struct opts[], char c)
{
    for (const opt_struct *o = opts; o->opt_char != '-'; o++) {
        if (o->opt_char == c) {
            return o;
        }
    }
    return nullptr;
}

const opt_struct *findLong(const opt_struct opts[], const char *name, size_t len)
{
    for (const opt_struct *o = opts; o->opt_char != '-'; o++) {
        if (o->opt_name && strlen(o->opt_name) == len && strncmp(o->opt_name, name, len) == 0) {
            return o;
        }
    }
    return nullptr;
}

int fail(int show_err, int arg, const char *what, const char *dash, int len, const char *name)
{
    if (show_err) {
        fprintf(stderr, "Error in argument %d: %s %s%.*s\n", arg, what, dash, len, name);
    }
    return '?';
}

} // namespace

int php_getopt(int argc, char *const *argv, const opt_struct opts[], char **optarg, int *optind, int show_err,
               int arg_start)
{
    if (*optind < arg_start) {
        *optind = arg_start;
    }
    if (g_arg != *optind) {
        g_pos = 0;
    }
    if (g_pos == 0) {
        if (*optind >= argc || !argv[*optind]) {
            return -1;
        }
        const char *arg = argv[*optind];
        if (arg[0] != '-' || arg[1] == '\0') {
            return -1;
        }
        if (strcmp(arg, "--") == 0) {
            (*optind)++;
            return -1;
        }
        if (arg[1] == '-') {
            const char *name = arg + 2;
            const char *eq = strchr(name, '=');
            int len = int(eq ? eq - name : int(strlen(name)));
            int at = (*optind)++;
            const opt_struct *o = findLong(opts, name, size_t(len));
            if (!o) {
                return fail(show_err, at, "unknown option", "--", len, name);
            }
            if (o->need_param) {
                if (eq) {
                    *optarg = const_cast<char *>(eq + 1);
                } else if (*optind < argc) {
                    *optarg = argv[(*optind)++];
                } else {
                    return fail(show_err, at, "no argument for option", "--", len, name);
                }
            } else if (eq) {
                return fail(show_err, at, "no argument allowed for option", "--", len, name);
            }
            return o->opt_char;
        }
        g_arg = *optind;
        g_pos = 1;
    }
    const char *arg = argv[*optind];
    char c = arg[g_pos++];
    bool last = arg[g_pos] == '\0';
    int at = *optind;
    const char *rest = arg + g_pos;
    const opt_struct *o = c == '-' ? nullptr : findShort(opts, c);
    if (last || (o && o->need_param)) {
        // This argument is used up (the rest of a group is an option's value).
        (*optind)++;
        g_pos = 0;
        g_arg = -1;
    }
    if (!o) {
        return fail(show_err, at, "unknown option", "-", 1, &c);
    }
    if (o->need_param) {
        if (!last) {
            *optarg = const_cast<char *>(rest);
        } else if (*optind < argc) {
            *optarg = argv[(*optind)++];
        } else {
            return fail(show_err, at, "no argument for option", "-", 1, &c);
        }
    }
    return c;
}
