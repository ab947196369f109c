#ifndef NCAEXTENSIONTASKHANDLER_H
#define NCAEXTENSIONTASKHANDLER_H

#include "KDbConnectionPtr.h"
#include "NCATaskHandler.h"

#include <QtCore/QString>

/// Enabling and disabling PHP extensions and product components in the ini
/// files of the requested PHP versions (4/5 on the node that received the
/// request, which also records the change in the blueprint; 10/11 on the
/// other members, files only).
class NCAExtensionTaskHandler : public NCATaskHandler
{
public:
    bool run(NCATask& task, NCA& daemon, KDbConnection& connection, int argument) override;

    static void installAll();

    static void doEnableExtension(NCATask& task, KDbConnectionPtr connection, bool updateBlueprint);
    static void doDisableExtension(NCATask& task, KDbConnectionPtr connection, bool updateBlueprint);
};

#endif // NCAEXTENSIONTASKHANDLER_H
