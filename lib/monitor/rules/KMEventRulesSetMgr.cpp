/*
 * Keeps the single KMEventRulesSet of the process behind a pointer created on first use, and fills
 * it from a file once unless forced.
 */
#include "KMEventRulesSetMgr.h"

#include "KException.h"
#include "KMonitorDefines.h"

#include <QtCore/QFile>

KMEventRulesSetMgr* KMEventRulesSetMgr::_s_instance = nullptr;

KMEventRulesSetMgr::KMEventRulesSetMgr() : _loaded(false) {}

KMEventRulesSetMgr::~KMEventRulesSetMgr() = default;

KMEventRulesSetMgr* KMEventRulesSetMgr::get()
{
    if (!_s_instance)
        _s_instance = new KMEventRulesSetMgr();
    return _s_instance;
}

void KMEventRulesSetMgr::release()
{
    // Rules references obtained through the old instance end with it.
    delete _s_instance;
    _s_instance = nullptr;
}

void KMEventRulesSetMgr::loadRulesFromFile(const QByteArray& fileName, bool force)
{
    if (!force && _loaded)
        return;
    QFile file(QFile::decodeName(fileName));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw KException(QStringLiteral("Unable to load monitor rules file: %1. %2")
                             .arg(QFile::decodeName(fileName), file.errorString()));
    // Must precede the load, as building a condition calls KMonitorDefines::lookupForEventValue.
    KMonitorDefines::loadLookupTables();
    _rulesSet.load(file.readAll());
    // Set last, so after an exception the next call tries again.
    _loaded = true;
}
