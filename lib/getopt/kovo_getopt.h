#ifndef KOVO_GETOPT_H
#define KOVO_GETOPT_H

/* The engine's command-line option parser, for programs beside the engine
 * (it needs nothing else of the layer, so it stands alone). */

#ifdef __cplusplus
extern "C" {
#endif

/* A row of the option table: the option character, whether it takes an
 * argument, and its long name (or null). The table ends with a row whose
 * character is '-'. */
typedef struct _opt_struct {
    char opt_char;
    int need_param;
    const char *opt_name;
} opt_struct;

/* Returns the next option's character, with its argument in `*optarg`; -1
 * when the options end (at the first argument that does not begin with a
 * dash, a lone "-", after "--", or at the end); '?' for an unknown option or
 * a missing argument, which is reported on standard error when `show_err` is
 * set. Scanning starts at `arg_start` and `*optind` is left at the next
 * argument. Accepts "-x", grouped "-xy", "-ovalue", "-o value",
 * "--name=value" and "--name value". */
__attribute__((visibility("default"))) int php_getopt(int argc, char *const *argv, const opt_struct opts[], char **optarg, int *optind, int show_err,
                        int arg_start);

#ifdef __cplusplus
}
#endif

#endif /* KOVO_GETOPT_H */
