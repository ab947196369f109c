#include "KovoDbFiles.h"

namespace KovoDbFiles
{
namespace
{
// Every one holds what only its users may read (task payloads, settings with
// passwords, whole packages): owner and group only.
const mode_t kMode = 0660;
} // namespace

const QList<File>& all()
{
    static const QList<File> files = {
        // apd's; the GUI reads it through the web server's group.
        {QStringLiteral("deployment.db"), {QStringLiteral("deployment_sqlite_create_database.sql")}, Owner::Maker,
         Group::WebServer, kMode},
        // eventd's; the issues module, in the web server's processes, reads
        // and purges both.
        {QStringLiteral("monitor.db"), {QStringLiteral("create_monitor_db.sql")}, Owner::Maker, Group::WebServer,
         kMode},
        {QStringLiteral("calltrace.db"), {QStringLiteral("create_monitor_tracing_db.sql")}, Owner::Maker,
         Group::WebServer, kMode},
        {QStringLiteral("jobqueue.db"), {QStringLiteral("jobqueue_sqlite_create_database.sql")}, Owner::Maker,
         Group::Maker, kMode},
        {QStringLiteral("nca.db"),
         {QStringLiteral("nca_sqlite_create_schema.sql"), QStringLiteral("create_pagecache_rules_db.sql"),
          QStringLiteral("create_monitor_rules_db.sql"), QStringLiteral("create_monitor_rules_fixtures.sql"),
          QStringLiteral("sqlite_create_message_center_db.sql")},
         Owner::Maker, Group::Maker, kMode},
        {QStringLiteral("geo.db"), {}, Owner::Maker, Group::Maker, kMode},
        {QStringLiteral("statistics.db"),
         {QStringLiteral("statistics_sqlite_create_database.sql"), QStringLiteral("stats_sqlite_fixtures.sql")},
         Owner::Maker, Group::Maker, kMode},
        {QStringLiteral("gui.db"),
         {QStringLiteral("gui_sqlite_create_database.sql"), QStringLiteral("gui_sqlite_acl_fixtures.sql")},
         Owner::Maker, Group::Maker, kMode},
        // The node agent makes these two for the web server's processes,
        // which write them.
        {QStringLiteral("reqbar.db"),
         {QStringLiteral("reqbar_sqlite_create_database.sql"), QStringLiteral("reqbar_fixtures.sql")},
         Owner::WebServer, Group::WebServer, kMode},
        {QStringLiteral("urlscope.db"), {QStringLiteral("urlscope_sqlite_create_database.sql")}, Owner::WebServer,
         Group::WebServer, kMode},
        {QStringLiteral("datacache_statistics.db"), {QStringLiteral("statsd_sqlite_create_database.sql")},
         Owner::Maker, Group::Maker, kMode},
        // The install step's; the page cache's workers share it.
        {QStringLiteral("pagecache_purge.db"), {QStringLiteral("pagecache_purge_sqlite_create_database.sql")},
         Owner::Maker, Group::Maker, kMode},
    };
    return files;
}

const File* find(const QString& name)
{
    for (const File& file : all())
        if (file.name == name)
            return &file;
    return nullptr;
}

Form freshForm(const QString& name, uid_t maker, gid_t makerGroup, int webUid, int webGid)
{
    Form form{maker, makerGroup, kMode};
    const File* file = find(name);
    if (!file)
        return form;
    form.mode = file->mode;
    // The web server's user only with its group: a file of that user and
    // the maker's group would open it to the maker's group's users.
    if (file->owner == Owner::WebServer) {
        if (webUid > 0 && webGid > 0) {
            form.uid = uid_t(webUid);
            form.gid = gid_t(webGid);
        }
    } else if (file->group == Group::WebServer && webGid > 0) {
        form.gid = gid_t(webGid);
    }
    return form;
}
} // namespace KovoDbFiles
