#include "KSReloadableDirectives.h"
#include "KFileUtils.h"
#include "KScanDir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

QString KSReloadableDirectives::DirectiveAndVar_t::valToString() const
{
    if (!boundVar)
        return QString();
    switch (type) {
    case TYPE_STRING:
        return *static_cast<const QString*>(boundVar);
    case TYPE_LONG:
        return QString::number(*static_cast<const qint64*>(boundVar));
    case TYPE_KOVO_BOOL:
        return QString::number(*static_cast<const qint32*>(boundVar));
    }
    return QString();
}

KSReloadableDirectives::KSReloadableDirectives() : _log(KDebug::STDERR) {}

KSReloadableDirectives::~KSReloadableDirectives() = default;

void KSReloadableDirectives::setLog(KDebug::StreamId log)
{
    _log = log;
}

time_t KSReloadableDirectives::modificationTime(const QByteArray& encodedName)
{
    const qint64 ns = KFileUtils::modificationTime(encodedName.constData());
    if (ns == KFileUtils::NoFile)
        return -1;
    // Whole seconds, rounded down as the file system's own seconds are.
    const qint64 second = 1000000000;
    return time_t(quint32(ns / second - (ns % second < 0 ? 1 : 0)));
}

void KSReloadableDirectives::addDirective(const QString& directiveName, const QString& filename, DirectiveType dirType,
                                          void* boundVar, POnUpdateFunc onUpdateFunc)
{
    const QString key = QDir::toNativeSeparators(filename);
    KLOG(_log, KDebug::KDBG2) << "Reloadable directives: adding" << directiveName << "in" << filename;

    auto it = _reloadableDirectives.find(key);
    if (it == _reloadableDirectives.end()) {
        FilenameProperties_t properties;
        properties.encodedName = QFile::encodeName(key);
        properties.mtime = modificationTime(properties.encodedName);
        it = _reloadableDirectives.insert(key, properties);
    }
    DirectiveAndVar_t registration;
    registration.directiveName = directiveName;
    registration.type = dirType;
    registration.boundVar = boundVar;
    registration.onUpdateFunc = onUpdateFunc;
    it->directives.append(registration);
}

void KSReloadableDirectives::reload()
{
    for (auto it = _reloadableDirectives.begin(); it != _reloadableDirectives.end(); ++it) {
        const time_t current = modificationTime(it->encodedName);
        it->seen = current;
        // A file that vanished keeps its values; once it is back it is read
        // again, whatever time it carries.
        if (current < 0) {
            it->mtime = -1;
            continue;
        }
        if (current > it->mtime) {
            it->mtime = current;
            reloadDirectivesFromFile(it.key(), it->directives);
        }
    }
}

time_t KSReloadableDirectives::lastSeen(const QString& filename) const
{
    const auto it = _reloadableDirectives.constFind(QDir::toNativeSeparators(filename));
    return it == _reloadableDirectives.constEnd() ? -2 : it->seen;
}

void KSReloadableDirectives::reloadDirectivesFromFile(const QString& filename, DirectiveAndVarList_t& directives)
{
    KScanDir scanDir(KDebug::STDERR);
    scanDir.addFile(filename);
    scanDir.scan();

    for (DirectiveAndVar_t& directive : directives) {
        QVariant value;
        switch (directive.type) {
        case TYPE_STRING: {
            QString text(QLatin1String(""));
            scanDir.getStringValueTrimmed(directive.directiveName, text);
            if (directive.boundVar)
                *static_cast<QString*>(directive.boundVar) = text;
            value = QVariant(text);
            break;
        }
        case TYPE_LONG:
            // The variable falls back to its own value, the callback to 0.
            if (directive.boundVar) {
                qint64* variable = static_cast<qint64*>(directive.boundVar);
                *variable = qint64(scanDir.getInt(directive.directiveName, qint32(*variable)));
            }
            value = QVariant(scanDir.getInt(directive.directiveName, 0));
            break;
        case TYPE_KOVO_BOOL:
            value = QVariant(scanDir.getInt(directive.directiveName, 0));
            if (directive.boundVar)
                *static_cast<qint32*>(directive.boundVar) = value.toInt();
            break;
        default:
            continue;
        }
        const QString logged = value.toString();
        if (directive.onUpdateFunc)
            directive.onUpdateFunc(directive.directiveName, value);
        KLOG(_log, KDebug::KDBG2) << "Reloadable directives: updated" << directive.directiveName
                                  << "with new value:" << logged;
    }
}
