#ifndef OXLENEXTENSIONMANAGER_H
#define OXLENEXTENSIONMANAGER_H

#include <QtCore/QStringList>

/// The process-wide manager of inspection extensions. Loading extensions
/// comes with the hook layer; until then none is loaded.
class OxlenExtensionManager
{
public:
    static OxlenExtensionManager* get();
    static void free();

    const QStringList& getLoadedModules() const { return _loaded; }

private:
    OxlenExtensionManager() = default;
    QStringList _loaded;
    static OxlenExtensionManager* s_instance;
};

#endif // OXLENEXTENSIONMANAGER_H
