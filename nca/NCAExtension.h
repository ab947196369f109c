#ifndef NCAEXTENSION_H
#define NCAEXTENSION_H

#include <QMap>
#include <QSet>
#include <QString>

/// The product's own components as the node agent knows them: which display
/// names are components, the ini file of each, its binary and the sibling
/// daemon that serves it, with the name tests built on them.
///
/// The tables are filled once per process on first use and only read
/// afterwards; the main thread and the scheduler thread both use them, so the
/// filling is guarded.
class NCAExtension
{
public:
    static bool isGlobal(const QString& name);
    static bool isXDebug(const QString& name);
    static bool isStatistics(const QString& name);
    static bool isOxlen(const QString& name);
    /// Trims both texts and strips one double quote at each end, then compares exactly.
    static bool compareStrings(const QString& a, const QString& b);

    static bool isKovoComponent(const QString& name);
    /// The component's ini file name, "" for an unknown name.
    static QString getIniForKovoComponent(const QString& name);
    /// The component's binary relative to the extension directory, "unknown.so" for others.
    static QString sharedLibraryName(const QString& name);
    /// The serving daemon (an NCANetwork::DAEMON value), -1 for none.
    static int getRelatedDaemon(const QString& name);
    /// Every component ini file known so far plus the product's fixed ini files.
    /// It fills nothing: before any other component operation it gives the fixed ones only.
    static QSet<QString> getKovoExtensionsIniFiles();

    static void doPopulateKovoExtensionsMap();
    static void doPopulateKovoExtensionToDaemonMap();

    static const QMap<QString, QString>& kovoExtensions();
    static const QMap<QString, QString>& kovoExtensionsDllNames();
    static const QMap<QString, int>& extensionToDaemon();

private:
    static QMap<QString, QString> s_kovoExtensions;
    static QMap<QString, QString> s_kovoExtensionsDllNames;
    static QMap<QString, int> s_extensionToDaemon;
};

#endif // NCAEXTENSION_H
