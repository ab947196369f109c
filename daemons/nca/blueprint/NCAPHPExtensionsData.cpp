#include "NCAPHPExtensionsData.h"

#include "KException.h"
#include "KJSONRoot.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"
#include "NCAConfig.h"
#include "NCAExtensionMapJson.h"
#include "NCALog.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cmath>
#include <mutex>

namespace {

// The directive kinds are read once per process, by whichever thread loads a
// map first.
std::mutex g_metadataMutex;

// A JSON value as text: strings as they are, whole numbers without a fraction.
QString textForm(const KJSONElement& element)
{
    switch (element.getType()) {
    case KJSONElement::String:
        return element.getValue().toString();
    case KJSONElement::Number: {
        const double number = element.getValue().toDouble();
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15)
            return QString::number(qint64(number));
        return QString::number(number);
    }
    case KJSONElement::True:
        return QStringLiteral("true");
    case KJSONElement::False:
        return QStringLiteral("false");
    default:
        return QString();
    }
}

bool member(const KJSONElement& object, const char* name, KJSONElement& out)
{
    if (object.getType() != KJSONElement::Object || !object.hasObject(QLatin1String(name)))
        return false;
    out = object.namedObject(QLatin1String(name));
    return true;
}

QString memberText(const KJSONElement& object, const char* name, const QString& fallback = QString())
{
    KJSONElement value(nullptr);
    return member(object, name, value) ? textForm(value) : fallback;
}

void loadDirectiveKinds(const QString& mapFile)
{
    std::lock_guard<std::mutex> lock(g_metadataMutex);
    NCAExtensionMapJson& kinds = NCAExtensionMapJson::get();
    if (!kinds.metadata.empty())
        return;
    try {
        kinds.load(mapFile);
        KScanDir::setMetadata(kinds.metadata);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "failed to load directives metadata from file" << mapFile << "."
                                        << e.what();
    }
}

} // namespace

NCAPHPExtensionsData::NCAPHPExtensionsData() = default;
NCAPHPExtensionsData::~NCAPHPExtensionsData() = default;

void NCAPHPExtensionsData::load(const QString& mapFile, const QString& installDirectory, const QString& iniScanDir,
                                const QString& phpVersion)
{
    // A reload starts from nothing: the module lists would otherwise hold every
    // directive twice, and a reload that fails must not leave emptied tables
    // marked as loaded. The extensions directory stays listed once per object.
    loaded = false;
    installDir.clear();
    extensions.clear();
    daemons.clear();
    directives.clear();
    directiveIniFiles.clear();
    directiveDefaults.clear();
    moduleDirectives.clear();

    loadDirectiveKinds(mapFile);

    QFile file(mapFile);
    if (!file.exists())
        throw KException(QStringLiteral("Could not load extensions info from file %1. %2")
                             .arg(mapFile, QStringLiteral("No such file or directory")));
    if (!file.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Could not open file %1 for reading. %2").arg(mapFile, file.errorString()));

    installDir = installDirectory;
    const KovoServerInfo info(installDir, QString());
    scanDir = iniScanDir;
    const KJSONRoot root(file.readAll());
    KJSONElement top = root.toElement();
    if (top.getType() != KJSONElement::Object)
        throw KException(QStringLiteral("Could not load extensions info from file %1. %2")
                             .arg(mapFile, QStringLiteral("The map is not a JSON object")));

    for (KJSONElement entry = top.firstChild(); entry.isOk(); entry = top.nextChild()) {
        if (entry.getType() != KJSONElement::Object) {
            KLOG(NCA_LOG, KDebug::KWARNING) << "NCAPHPExtensionsData::load: skipped entry" << entry.getName()
                                            << "of" << mapFile << ": not an object";
            continue;
        }
        NCAExtension record(NCAExtension::EXTENSION_UNSET);
        record.phpVersion = phpVersion;
        record.iniFile = memberText(entry, "iniFileName");
        KJSONElement kem(nullptr);
        if (member(entry, "kemExtension", kem) && (kem.getType() == KJSONElement::True || kem.getType() == KJSONElement::False))
            record.type = kem.getType() == KJSONElement::True ? NCAExtension::EXTENSION_KOVO : NCAExtension::EXTENSION_PHP;
        record.extensionId = memberText(entry, "extensionId");
        record.binary = memberText(entry, "extensionBinary");
        record.subPath = memberText(entry, "subPath");
        record.loaded = 0;
        record.name = memberText(entry, "name", entry.getName());

        // The loader component is configured by the installer alone.
        if (record.name == QLatin1String("Kovo Lockload"))
            continue;

        KJSONElement isDaemon(nullptr);
        const bool daemon = member(entry, "isDaemon", isDaemon) && isDaemon.getType() == KJSONElement::Number
            && isDaemon.toInt() == 1;
        KJSONElement entryDirectives(nullptr);
        const bool hasDirectives = member(entry, "directives", entryDirectives)
            && entryDirectives.getType() == KJSONElement::Object;

        if (daemon) {
            record.installed = 1;
            daemons.insert(record.name, record);
            if (hasDirectives) {
                for (KJSONElement d = entryDirectives.firstChild(); d.isOk(); d = entryDirectives.nextChild())
                    addDirective(d, record.name, true, record.iniFile);
            }
            continue;
        }

        record.type = NCAExtension::isKovoComponent(record.name) ? NCAExtension::EXTENSION_KOVO_COMPONENT
                                                                 : NCAExtension::EXTENSION_PHP;
        record.installed = isExtensionInstalled(record, info) ? 1 : 0;
        KLOG(NCA_LOG, KDebug::KDBG3) << "NCAPHPExtensionsData::load: Found" << record.name;
        extensions.insert(record.name, record);
        KLOG(NCA_LOG, KDebug::KDBG3) << "Added" << record.name;
        if (hasDirectives) {
            for (KJSONElement d = entryDirectives.firstChild(); d.isOk(); d = entryDirectives.nextChild()) {
                KLOG(NCA_LOG, KDebug::KDBG3) << "Adding directive" << d.getName() << directives.size() << record.iniFile;
                addDirective(d, record.name, false, record.iniFile);
            }
        }
        KLOG(NCA_LOG, KDebug::KDBG3) << "Added directives for" << record.name;
    }
    loaded = true;
}

void NCAPHPExtensionsData::addDirective(const KJSONElement& directive, const QString& entryName, bool daemon,
                                        const QString& entryIniFile)
{
    NCADirectiveDetails details;
    details.name = directive.getName();
    (daemon ? details.daemon : details.extension) = entryName;
    details.iniFile = entryIniFile;
    details.requiresRestart = true;
    details.defaultValue = readDefaultValue(directive);
    const QString defaultKey = QStringLiteral("%1@%2").arg(details.name, entryIniFile);
    if (!directiveDefaults.contains(defaultKey))
        directiveDefaults.insert(defaultKey, details.defaultValue);
    KJSONElement restart(nullptr);
    if (member(directive, "requiresRestart", restart))
        details.requiresRestart = textForm(restart) == QLatin1String("1");
    directives.insert(details.name, details);
    directiveIniFiles.insert(details.name, entryIniFile);
    getDirectiveDetailsForModule(entryName).append(details);
}

QString NCAPHPExtensionsData::readDefaultValue(const KJSONElement& directive)
{
    try {
        KJSONElement values(nullptr);
        if (!member(directive, "defaultValues", values) || values.getType() != KJSONElement::Array)
            return QString();
        const int count = values.arraySize();
        if (count == 1)
            return memberText(values.arrayItem(0), "fixed");
        for (int i = 0; i < count; ++i) {
            const KJSONElement value = values.arrayItem(i);
            KJSONElement fixed(nullptr);
            KJSONElement restrictions(nullptr);
            if (member(value, "fixed", fixed) && member(value, "restrictions", restrictions)
                && isRestrictionOK(restrictions))
                return textForm(fixed);
        }
    } catch (const KException&) {
    }
    return QString();
}

bool NCAPHPExtensionsData::isRestrictionOK(const KJSONElement& restrictions)
{
    if (restrictions.getType() != KJSONElement::Array)
        return false;
    const int count = restrictions.arraySize();
    for (int i = 0; i < count; ++i) {
        KJSONElement os(nullptr);
        if (member(restrictions.arrayItem(i), "os", os) && os.getType() == KJSONElement::String
            && os.getValue().toString().contains(QLatin1String("linux"), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool NCAPHPExtensionsData::isExtensionInstalled(const NCAExtension& record, const KovoServerInfo& info)
{
    if (record.type == NCAExtension::EXTENSION_KOVO_COMPONENT)
        return isKovoComponentInstalled(record, info.getPHPExtensionsDir(QString()));
    if (NCAExtension::isGlobal(record.name))
        return true;
    doGetFilesOfDirectory(info.getPHPExtensionsDir(QString()), installedFiles);
    return installedFiles.contains(QStringLiteral("%1.%2").arg(record.extensionId, QStringLiteral("so")));
}

bool NCAPHPExtensionsData::isKovoComponentInstalled(const NCAExtension& record, const QString& extensionsDir)
{
    const QString library = NCAExtension::sharedLibraryName(record.name);
    if (library == QLatin1String("unknown.so"))
        return true;
    return QFile::exists(QDir::toNativeSeparators(extensionsDir + QLatin1Char('/') + library));
}

void NCAPHPExtensionsData::doGetFilesOfDirectory(const QString& directory, QSet<QString>& files)
{
    if (!files.isEmpty())
        return;
    // Without FollowSymlinks: a linked directory is listed, not entered.
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        files.insert(it.fileName());
    }
}

bool NCAPHPExtensionsData::getExtensionINILine(const QString& name, QString& key, QString& value, QString& iniPath,
                                               QString& secondKey) const
{
    const auto found = extensions.constFind(name);
    if (found == extensions.constEnd())
        return false;
    const NCAExtension& record = found.value();
    key.clear();
    const QStringList keys = record.getDirectiveKey();
    if (!keys.isEmpty())
        key = keys.first();
    if (keys.size() >= 2)
        secondKey = keys.at(1);
    value = record.getDirectiveValue(installDir);
    // The Oxlen component is loaded from the statistics component's file.
    const QString ini = name == QLatin1String("Kovo Server Oxlen") ? QStringLiteral("statistics.ini") : record.iniFile;
    iniPath = QStringLiteral("%1/etc/conf.d/%2").arg(KovoServerInfo(installDir, QString()).getActivePHPDir(), ini);
    return true;
}

QString NCAPHPExtensionsData::getSuitableINIFileForExtension(const QString& name) const
{
    if (NCAExtension::isKovoComponent(name))
        return QStringLiteral("%1/etc/conf.d/%2").arg(installDir, NCAExtension::getIniForKovoComponent(name));
    QString key;
    QString value;
    QString iniPath;
    QString secondKey;
    if (getExtensionINILine(name, key, value, iniPath, secondKey) && QFileInfo::exists(iniPath))
        return iniPath;
    return NCAConfig::resolvePhpIniPath(installDir, QString());
}

bool NCAPHPExtensionsData::isKovoDirective(const QString& name) const
{
    const auto found = directives.constFind(name);
    if (found == directives.constEnd())
        return false;
    const NCADirectiveDetails& details = found.value();
    if ((!details.extension.isEmpty() && NCAExtension::isKovoComponent(details.extension))
        || !details.daemon.isEmpty()) {
        KLOG(NCA_LOG, KDebug::KDBG1) << name << "matches Kovo Component";
        return true;
    }
    return false;
}

bool NCAPHPExtensionsData::getDirectiveDetails(const QString& name, NCADirectiveDetails& details) const
{
    const auto found = directives.constFind(name);
    if (found == directives.constEnd())
        return false;
    details = found.value();
    return true;
}

QString NCAPHPExtensionsData::getDirectiveDefautlValue(const QString& name, const QString& iniPath) const
{
    return directiveDefaults.value(QStringLiteral("%1@%2").arg(name, QFileInfo(iniPath).fileName()));
}

QList<NCADirectiveDetails>& NCAPHPExtensionsData::getDirectiveDetailsForModule(const QString& module)
{
    return moduleDirectives[module];
}

bool NCAPHPExtensionsData::getDirectiveDetailsForModule(const QString& module, QList<NCADirectiveDetails>& list) const
{
    const auto found = moduleDirectives.constFind(module);
    if (found == moduleDirectives.constEnd())
        return false;
    list = found.value();
    return true;
}
