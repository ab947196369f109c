#ifndef NCAMONITORRULESFILE_H
#define NCAMONITORRULESFILE_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The monitor rules file "monitor_rules.json" of the configuration
/// directory, which the monitor extension, eventd and taskd read: one object
/// per exported application id ("app-id" and its effective "rules"), the
/// global rules (-1) first.
class NCAMonitorRulesFile
{
public:
    static QString path(const QString& confDir);
    /// The file's text as written: formatted JSON in UTF-8, the encoding its readers parse.
    static QByteArray build(KDbConnectionPtr conn);
    /// Builds the text and puts it in place of the file through "<file>.tmp"
    /// and a rename, so that a reader finds the old or the new rules, never
    /// a partial file or none. True when the file was replaced; a file that
    /// cannot be written is logged at ERROR and the old one stays. Database
    /// errors leave as KException, before anything is written.
    static bool write(KDbConnectionPtr conn, const QString& confDir);
};

#endif // NCAMONITORRULESFILE_H
