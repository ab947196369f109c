#ifndef KOVODEBUGGERDISABLER_H
#define KOVODEBUGGERDISABLER_H

/// Tells the debugger extension, for its lifetime, that toolbar extension
/// code is running ("kovo_debugger.during_oxlen_startup" is "1", then "0").
/// Without that extension it has no effect.
class KovoDebuggerDisabler
{
public:
    KovoDebuggerDisabler();
    ~KovoDebuggerDisabler();
    KovoDebuggerDisabler(const KovoDebuggerDisabler&) = delete;
    KovoDebuggerDisabler& operator=(const KovoDebuggerDisabler&) = delete;

    /// Sets an ini entry at the system level and run-time stage.
    static void setEntry(const char* name, const char* value);
};

#endif // KOVODEBUGGERDISABLER_H
