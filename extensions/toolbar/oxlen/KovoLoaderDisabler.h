#ifndef KOVOLOADERDISABLER_H
#define KOVOLOADERDISABLER_H

/// Tells the encoded-script loader, for its lifetime, that toolbar extension
/// code is running ("kovo_loader.during_oxlen_startup" is "1", then "0").
class KovoLoaderDisabler
{
public:
    KovoLoaderDisabler();
    ~KovoLoaderDisabler();
    KovoLoaderDisabler(const KovoLoaderDisabler&) = delete;
    KovoLoaderDisabler& operator=(const KovoLoaderDisabler&) = delete;
};

#endif // KOVOLOADERDISABLER_H
