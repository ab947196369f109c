#ifndef KREQBARDISABLER_H
#define KREQBARDISABLER_H

/// Pauses toolbar collection for its scope: when the store is collecting it
/// switches collection off, and on again when the scope ends (also when an
/// exception passes), so calls made meanwhile leave no toolbar data.
class KReqbarDisabler
{
public:
    KReqbarDisabler();
    ~KReqbarDisabler();

private:
    KReqbarDisabler(const KReqbarDisabler&) = delete;
    KReqbarDisabler& operator=(const KReqbarDisabler&) = delete;

    bool _disabled;
};

#endif // KREQBARDISABLER_H
