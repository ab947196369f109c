#ifndef KHOOKSDISABLER_H
#define KHOOKSDISABLER_H

/// Clears the hook manager's enabled flag for its lifetime, so the PHP code
/// that extension code runs is not traced; restores it only when it was set.
class KHooksDisabler
{
public:
    KHooksDisabler();
    ~KHooksDisabler();
    KHooksDisabler(const KHooksDisabler&) = delete;
    KHooksDisabler& operator=(const KHooksDisabler&) = delete;

private:
    bool _wasEnabled;
};

#endif // KHOOKSDISABLER_H
