#ifndef NCAEXTENSIONTASKHANDLER_H
#define NCAEXTENSIONTASKHANDLER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class KDbConnection;
class NCA;
class NCATask;

/// Enabling and disabling PHP extensions and product components in the ini
/// files of the requested PHP versions (4/5 on the node that received the
/// request, which also records the change in the blueprint; 10/11 on the
/// other members, files only).
class NCAExtensionTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    static void doEnableExtension(NCATask& task, KDbConnectionPtr connection, bool updateBlueprint);
    static void doDisableExtension(NCATask& task, KDbConnectionPtr connection, bool updateBlueprint);
};

#endif // NCAEXTENSIONTASKHANDLER_H
