#ifndef SWITCHWORDS_H
#define SWITCHWORDS_H

#include <QtCore/QByteArray>
#include <QtCore/QList>

/// What an operator may write for a switch of the global directives file,
/// and what the extensions make of it: the file is read as PHP reads an ini
/// file (On, Yes and True are "1"; Off, No, False and None the empty text),
/// and the same words in quotes read as they do unquoted; kovo.enable_privacy
/// then counts as a number and the monitor's two flags are true for "1", on,
/// yes and true. A value that is none of 1, 0, the empty text or those words
/// does not convert to the declared boolean: it is warned of and read as the
/// declared default, on for privacy, off for the flags.
struct SwitchWord {
    QByteArray written;
    bool privacy; ///< kovo.enable_privacy masks secrets
    bool flag;    ///< kovo.monitor_generate_unique_events and kovo.monitor_disable_event_buffering are on
    bool warned;  ///< the value is said not to convert
};

inline QList<SwitchWord> switchWords()
{
    return {
        {"1", true, true, false},      {"On", true, true, false},    {"on", true, true, false},
        {"yes", true, true, false},    {"true", true, true, false},  {"TRUE", true, true, false},
        {"Off", false, false, false},  {"no", false, false, false},  {"false", false, false, false},
        {"none", false, false, false}, {"2", true, false, true},     {"enabled", true, false, true},
        {"", false, false, false},     {"\"yes\"", true, true, false}, {"\"On\"", true, true, false},
        {"\"TRUE\"", true, true, false}, {"\"off\"", false, false, false}, {"\"2\"", true, false, true},
    };
}

#endif // SWITCHWORDS_H
