#include "NCADirectiveTaskHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KScanDir.h"
#include "NCACommonDirectives.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCADirectivesModifiedEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtensionChecker.h"
#include "NCAExtensionEnablerHandler.h"
#include "NCAExtensionSorter.h"
#include "NCAExtensionSwitch.h"
#include "NCAFlushDirectivesExtraData.h"
#include "NCAInternalDirectiveChangeEvent.h"
#include "NCALog.h"
#include "NCAMySQLCommitHelper.h"
#include "NCANodeStatus.h"
#include "NCAPHPExtensionsData.h"
#include "NCARestartManager.h"
#include "NCASyncedFilesTaskHandler.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>

#include <exception>

namespace
{
/// The directive names of an apply's extra data: "directives"[i]."name" of
/// an object, or "name" of each element of a top-level array.
bool directiveNamesOf(const QByteArray& extraData, QStringList& names)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(extraData, &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    QJsonArray list;
    if (document.isObject()) {
        const QJsonValue directives = document.object().value(QStringLiteral("directives"));
        if (!directives.isArray())
            return false;
        list = directives.toArray();
    } else if (document.isArray()) {
        list = document.array();
    } else {
        return false;
    }
    for (const QJsonValue& item : list) {
        const QJsonValue name = item.toObject().value(QStringLiteral("name"));
        if (name.isString())
            names << name.toString();
    }
    return true;
}

/// A value that would end the ini line early or hide the rest of the file.
bool holdsLineBreak(const QString& value)
{
    return value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) || value.contains(QChar(0));
}

void markRestartRequired(NCATask& task, KDbConnectionPtr connection)
{
    NCANodeStatus::updateRestartRequired(connection, task._config.getNodeInfo(), QString());
    NCARestartManager::get()->setState(2);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Node status updated to STATUS_RESTART_REQUIRED";
}
} // namespace

void NCADirectiveTaskHandler::installAll()
{
    using Table = NCATaskDispatchTable;
    // The blueprint is applied only when saving it worked.
    const auto saveAndApply = [](NCATask& task, NCA& daemon, KDbConnection& connection, int) {
        const KDbConnectionPtr handle(&connection, false);
        if (doSaveBlueprintWithDirectivesAndBroadcast(task, &daemon, handle))
            doApplyBlueprint(task, handle, false);
        return true;
    };
    Table::add({nca::SaveAndApplyBlueprint, saveAndApply});
    // Task 12 marks the restart (the argument, which suppresses the mark, stays clear).
    Table::add({nca::ApplyBlueprint, Table::call(doApplyBlueprint), Table::EraseAfter, 0});
    const auto applyWithExtensions = [](NCATask& task, NCA&, KDbConnection& connection, int) {
        doApplyBlueprintWithExtensions(task, KDbConnectionPtr(&connection, false), false, true);
        return true;
    };
    Table::add({nca::ApplyBlueprintWithExtensions, applyWithExtensions});
    Table::add({nca::NcaDirectiveModified, Table::call(doNcaDirectiveModified)});
}

bool NCADirectiveTaskHandler::isNcaDirective(const QString& name)
{
    return name.startsWith(QLatin1String("kovo_server_daemon"));
}

void NCADirectiveTaskHandler::doNcaDirectiveModified(NCATask& task, NCA* daemon, KDbConnectionPtr connection)
{
    const NCAFlushDirectivesExtraData data(task._extraData);
    if (!data.valid)
        return;
    for (const NCADirectiveInfo& directive : data.directives) {
        NCAInternalDirectiveChangeEvent event(NCAEventId::InternalDirectiveChanged, &task._config, connection.Get());
        event._name = directive.name;
        event._value = directive.value;
        event._daemon = daemon;
        NCAEventDispatcher::get()->processEvent(event);
    }
}

bool NCADirectiveTaskHandler::doSaveBlueprintWithDirectivesAndBroadcast(NCATask& task, NCA* daemon,
                                                                        KDbConnectionPtr connection)
{
    const NCAFlushDirectivesExtraData data(task._extraData);
    if (!data.valid || data.directives.isEmpty())
        return false;

    if (isNcaDirective(data.directives.firstKey())) {
        doNcaDirectiveModified(task, daemon, connection);
        task.broadcast(connection, nca::NcaDirectiveModified, nullptr, task._extraData, false);
        return false;
    }

    QMap<QString, QPair<QString, QString>> changes;
    {
        // A failure rolls back what the scope began, never a caller's transaction.
        NCAMySQLCommitHelper transaction(connection);
        for (const NCADirectiveInfo& request : data.directives) {
            if (holdsLineBreak(request.value)) {
                KLOG(NCA_LOG, KDebug::KWARNING)
                    << "Refusing new value for directive" << request.name << ": a value must not hold a line break";
                continue;
            }
            for (const QString& version : data.phpVersions) {
                NCADirectives row = NCADirectives::loadDirective(connection, request.name, NCADirectives::DIRECTIVE_ANY,
                                                                 request.section, version);
                if (row.name.isEmpty()) {
                    if (!NCADirectives::guessDirective(request.name, task._config, row, version)) {
                        KLOG(NCA_LOG, KDebug::KWARNING) << "Could not locate directive" << request.name;
                        continue;
                    }
                    row.phpVersion = version;
                } else if (!row.memoryOnly && row.diskValue == request.value) {
                    KLOG(NCA_LOG, KDebug::KDBG1) << "New value requested for directive" << request.name
                                                 << "is equal to the current value. Ignoring";
                    continue;
                }
                const QString oldValue = row.diskValue;
                const QString newValue = KScanDir::normalizeValue(request.name, request.value, true);
                KLOG(NCA_LOG, KDebug::KDBG1) << "Updating directive" << request.name << "with new value"
                                             << NCADirectives::shownValue(request.name, newValue);
                row.diskValue = newValue;
                row.memoryOnly = 0;
                row.memoryValue = newValue;
                row.phpVersion = version;
                row.update(connection);

                NCADirectiveModifiedEvent event(NCAEventId::DirectiveModified, &task._config, connection.Get());
                event._name = request.name;
                event._iniFile = row.iniFile;
                event._oldValue = oldValue;
                event._newValue = newValue;
                NCAEventDispatcher::get()->processEvent(event);
                changes.insert(request.name, qMakePair(oldValue, newValue));
            }
        }

        NCADirectivesModifiedEvent modified(NCAEventId::DirectivesModified, &task._config, connection.Get());
        modified._changes = changes;
        NCAEventDispatcher::get()->processEvent(modified);
        task.broadcast(connection, nca::ApplyBlueprint, nullptr, task._extraData, false);
    }
    return true;
}

void NCADirectiveTaskHandler::doApplyBlueprint(NCATask& task, KDbConnectionPtr connection, bool suppressRestartMark)
{
    doApplyBlueprintWithExtensions(task, connection, suppressRestartMark, false);
}

void NCADirectiveTaskHandler::doApplyBlueprintWithExtensions(NCATask& task, KDbConnectionPtr connection,
                                                             bool suppressRestartMark, bool withExtensions)
{
    NCACommonDirectives comparison;
    const NCAPHPExtensionsData noExtensionMap;
    QStringList differing;
    for (const QString& version : task.serverInfo().getAvailablePHPVersions())
        comparison.isFlushNeeded(connection, task._config._scanDirs, task._config._installDir, noExtensionMap,
                                 differing, version);
    QStringList files = QSet<QString>(differing.begin(), differing.end()).values();
    // The set's order is arbitrary; a fixed one keeps the logs and writes comparable.
    files.sort();

    QStringList names;
    if (!directiveNamesOf(task._extraData, names))
        KLOG(NCA_LOG, KDebug::KDBG1) << "doApplyBlueprintWithExtensions called with empty extra_data";
    const bool allReloadable = NCADirectives::isDirectiveReloadable(names);

    KLOG(NCA_LOG, KDebug::KDBG1) << "NCATask::doApplyBlueprint will update the following files:";
    bool restartFileChanged = false;
    for (const QString& file : files) {
        KLOG(NCA_LOG, KDebug::KDBG1) << file;
        KScanDir ini(NCA_LOG);
        ini.addFile(file);
        ini.scan();
        const QList<NCADirectives> rows = NCADirectives::loadDirectivesOfFiles(connection, QStringList{file});
        const bool sections = NCADirectives::isFileSupportsSections(file);
        if (sections) {
            // The model knows the file under its normalised path.
            const QString modelPath = ini.directives().isEmpty() ? file : ini.directives().firstKey();
            KScanDirDirectiveValueExList_t content;
            for (const NCADirectives& row : rows)
                content << KScanDirDirectiveValueEx{row.name,
                                                    KScanDirDirectiveValue{row.diskValue, modelPath, row.iniSection}};
            if (!ini.setFileContent(modelPath, content))
                KLOG(NCA_LOG, KDebug::KERROR) << "Could not replace the content of" << file;
        } else {
            // The GUI's own settings file never asks PHP to restart; any other rewritten file does.
            restartFileChanged = true;
            for (NCADirectives row : rows) {
                KLOG(NCA_LOG, KDebug::KDBG3) << "Testing directive:" << row.toString();
                if (ini.contains(row.name)) {
                    KLOG(NCA_LOG, KDebug::KDBG3) << row.name << "is an existing directive, updating its value";
                    ini.setStringValue(row.name, row.memoryOnly ? row.memoryValue : row.diskValue);
                    if (row.memoryOnly) {
                        KLOG(NCA_LOG, KDebug::KDBG1) << "Memory directive" << row.name << "is marked as a disk directive";
                        row.memoryOnly = 0;
                        row.diskValue = row.memoryValue;
                        row.update(connection);
                    }
                } else {
                    KLOG(NCA_LOG, KDebug::KDBG3) << row.name << "is a new directive!";
                    if (!row.memoryOnly && !row.iniFile.isEmpty())
                        ini.addDirective(row.name, row.iniFile, row.diskValue);
                }
            }
        }
        const QStringList thisFile{file};
        for (NCADirectives row : NCADirectives::loadModifiedMemoryDirectives(connection, &thisFile)) {
            if (ini.addDirective(row.name, row.iniFile, row.diskValue)) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Added memory directive" << row.name << "to" << row.iniFile;
                row.memoryOnly = 0;
                row.memoryValue = QString();
                row.update(connection);
            }
        }
        if (sections)
            ini.flushWithSections();
        else
            ini.flush();
    }

    unsigned restartCounter = 0;
    // A failed extension check is passed on only after the rest of the apply:
    // the ini files are already rewritten, and the node must still be marked.
    std::exception_ptr checkFailure;
    if (withExtensions) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Synchronizing extensions...";
        try {
            doSynchronizeExtensions(task, connection, restartCounter);
        } catch (const KException&) {
            checkFailure = std::current_exception();
        }
        KLOG(NCA_LOG, KDebug::KDBG1) << "Synchronizing extensions...done";
    }

    NCASyncedFilesTaskHandler::doSyncFiles(task, connection);

    if (suppressRestartMark) {
        if (checkFailure)
            std::rethrow_exception(checkFailure);
        return;
    }
    if (!allReloadable && !task._context.appsRedeployInProgress && (restartCounter > 0 || restartFileChanged))
        markRestartRequired(task, connection);

    for (const NCADirectiveErrorInfo& error : comparison.directiveErrors()) {
        NCADirectiveModifiedEvent event(NCAEventId::DirectiveWrittenToDisk, &task._config, connection.Get());
        event._name = error.name;
        event._oldValue = error.foundValue;
        event._newValue = error.diskValue;
        NCAEventDispatcher::get()->processEvent(event);
    }
    if (checkFailure)
        std::rethrow_exception(checkFailure);
}

void NCADirectiveTaskHandler::doSynchronizeExtensions(NCATask& task, KDbConnectionPtr connection,
                                                      unsigned& restartCounter)
{
    // The findings go to a bus of their own: they are work for this apply,
    // not drift for the node's messages.
    NCAEventDispatcher bus;
    NCAExtensionEnablerHandler enabler(&bus);
    NCAExtensionChecker checker(task._config._installDir, task._config.getCondDir(), connection.Get(), &task._config);
    checker.check(&bus);

    const QStringList versions = task.serverInfo().getAvailablePHPVersions();
    NCAExtensionSwitch extensions(task._config, task.serverInfo(), connection);
    const auto each = [&](const QStringList& names, bool enable) {
        for (const QString& name : names) {
            try {
                for (const QString& version : versions) {
                    if (enable)
                        extensions.enable(name, restartCounter, false, version);
                    else
                        extensions.disable(name, restartCounter, false, version);
                }
            } catch (const KException& e) {
                KLOG(NCA_LOG, KDebug::KDBG1) << e.what();
            }
        }
    };
    each(enabler.disabledExtensions, true);
    each(enabler.loadedExtensions, false);
}

void NCADirectiveTaskHandler::syncronizeDirectives(KDbConnectionPtr connection, const NCAConfig& config,
                                                   bool suppressRestartMark, const NCAContext& context)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Synchronizing server setup to disk...";
    NCATask task(config, context);
    doApplyBlueprintWithExtensions(task, connection, suppressRestartMark, true);
}

void NCADirectiveTaskHandler::updateSingleDirective(NCATask& task, KDbConnectionPtr connection, const QString& name,
                                                    const QString& value, int directiveType)
{
    NCADirectives directive = NCADirectives::loadDirective(
        connection, name, NCADirectives::DirectiveType(directiveType), QString(), QString());
    if (directive.name.isEmpty())
        throw KException(QStringLiteral("Could not locate directive '%1' in the database").arg(name));
    directive.diskValue = value;
    directive.update(connection);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updated directive '" << name << "' database value to" << value;

    QString oldValue;
    {
        KScanDir ini(NCA_LOG);
        ini.addFile(directive.iniFile);
        ini.setExtensionsWriteSorter(new NCAExtensionSorter());
        ini.scan();
        ini.getStringValue(name, oldValue);
        ini.setStringValue(name, value);
        ini.flush();
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updated directive '" << name << "' disk value to" << value
                                 << ". Modiifed file:" << directive.iniFile;

    NCADirectiveModifiedEvent event(NCAEventId::DirectiveWrittenToDisk, &task._config, connection.Get());
    event._name = name;
    event._iniFile = directive.iniFile;
    event._oldValue = oldValue;
    event._newValue = value;
    NCAEventDispatcher::get()->processEvent(event);

    if (task._nodeId == -1)
        task.broadcast(connection, task._taskId, nullptr, QByteArray(), false);
}
