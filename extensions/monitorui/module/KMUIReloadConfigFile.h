#ifndef KMUIRELOADCONFIGFILE_H
#define KMUIRELOADCONFIGFILE_H

#include <QtCore/QString>

#include <ctime>

/// Watches the database settings file kovo_database.ini by its modification
/// time: start-up reads it into the module's settings, and a request or PHP
/// function that finds it changed moves the monitor database to the new
/// settings, going back to the previous ones when those do not connect.
class KMUIReloadConfigFile
{
public:
    KMUIReloadConfigFile();

    /// True when the file was examined before and its time changed since.
    bool isFileModified() const;
    /// Reads the settings into the module's settings record (start-up).
    void initializeDatabaseConfig();
    /// Re-reads the settings, reconnects the manager and reverts on failure.
    /// Throws KException when there is no manager.
    void reloadDatabaseConfig();
    /// Reloads when the file changed; a failure is logged, never thrown.
    void reloadIfModified();

    /// "<conf dir>/kovo_database.ini".
    static QString settingsFilePath();

private:
    time_t getFileModificationTime() const;

    time_t _lastModified;
};

/// The module's one watcher, made when the module's file is loaded.
extern KMUIReloadConfigFile gUIConfigReloader;

#endif // KMUIRELOADCONFIGFILE_H
