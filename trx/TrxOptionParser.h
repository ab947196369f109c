#ifndef TRXOPTIONPARSER_H
#define TRXOPTIONPARSER_H

/// One row of an option table: the option character, whether it takes an
/// argument, and its long name. A table ends with a row whose character is '-'.
struct TrxOption
{
    char opt_char;
    int need_param;
    const char* opt_name;
};

/// The command-line option parser of the dump printer, with the behaviour of
/// the engine's classic getopt-style parser: short options, grouped ("-li")
/// or with an attached value ("-ofile"), long options as "--name=value" or
/// "--name value", and parsing that stops at the first argument that is not
/// an option, at a lone "-", or after "--". Diagnostics go to standard error
/// when error display is on.
class TrxOptionParser
{
public:
    TrxOptionParser(int argc, char* const* argv, const TrxOption* options, bool showErrors, int argStart);

    /// The next option's character (its value in `optarg` when it takes one),
    /// '?' for an unknown option or a missing value, -1 when the options end.
    int next(const char** optarg);
    /// The index of the first argument not yet consumed.
    int index() const { return _index; }

private:
    const TrxOption* findShort(char c) const;
    const TrxOption* findLong(const char* name, unsigned long length) const;
    int fail(const char* what, const char* dash, int length, const char* name) const;

    int _argc;
    char* const* _argv;
    const TrxOption* _options;
    bool _showErrors;
    int _index;
    int _groupPos = 0; ///< next character inside a group of short options, 0 between arguments
};

#endif // TRXOPTIONPARSER_H
