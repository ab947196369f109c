#ifndef NCACONFIGURATIONEXPORTTASKHANDLER_H
#define NCACONFIGURATIONEXPORTTASKHANDLER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

class KDbConnection;
class NCA;
class NCATask;

/// Task 47: packs the node's configuration, as the component handlers
/// provide it on the export event, into one zip archive that becomes the
/// task's reply and, when asked for, a named snapshot of the GUI.
class NCAConfigurationExportTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    /// Builds and stores the export; every failure is logged.
    static void doExportConfiguration(NCATask& task, KDbConnectionPtr connection);

    /// The entries as a zip archive, one entry per item in key order. The
    /// archive is made inside a private directory of the temporary directory,
    /// which is gone again when this returns. Throws KException.
    static QByteArray zipEntries(const QMap<QString, QByteArray>& entries);
};

#endif // NCACONFIGURATIONEXPORTTASKHANDLER_H
