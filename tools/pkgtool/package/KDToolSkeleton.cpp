/*
 * Creates the starting directory of an application or library package on disk. Directories are
 * made before the files in them, and file contents come from built-in resources, from templates
 * with the name filled in, or from the comment tables below. Each step runs only if the one before
 * it succeeded, and the success line is printed last. A failure leaves what was already written in
 * place.
 */
#include "KDToolSkeleton.h"

#include "KDToolMessage.h"

#include <cstdio>

// Declared at global scope, because a declaration inside the unnamed namespace below would name a
// different function.
void kdToolInitResources();

// The position of a script here selects its text in kOwnComments, so both tables must keep the
// same order and length. A script added here without a text there would make hookScript read past
// the end of that table.
const QStringList KDToolSkeleton::HOOK_SCRIPTS = {
    QStringLiteral("pre_activate.php"),   QStringLiteral("post_activate.php"),   QStringLiteral("pre_stage.php"),
    QStringLiteral("post_stage.php"),     QStringLiteral("pre_unstage.php"),     QStringLiteral("post_unstage.php"),
    QStringLiteral("pre_deactivate.php"), QStringLiteral("post_deactivate.php"), QStringLiteral("pre_rollback.php"),
    QStringLiteral("post_rollback.php"),
};

namespace
{
// Each text opens a PHP block comment and leaves it open, ending in a newline; kCommonComment
// continues and closes it. Index 2, for example, belongs to pre_stage.php.
const char* const kOwnComments[] = {
    "/* The script pre_activate.php should contain code that should make the changes in the server\n"
    " * environment so that the application is fully functional. For example, this may include\n"
    " * changing symbolic links to \"data\" directories from previous to current versions,\n"
    " * upgrading an existing DB schema, or setting up a \"Down for Maintenance\"\n"
    " * message on the live version of the application\n",
    "/* The script post_activate.php allow users to \"clean up\" after a new version of the application\n"
    " * is activated, for example by removing a \"Down for Maintenance\" message\n"
    " * set in Pre-activate.\n",
    "/* The script pre_stage.php will be executed before the staging process begins. This will allow\n"
    " * users to prepare the environment for staging, for example validate and apply\n"
    " * any user provided parameter values, and verify the existence of some generic\n"
    " * prerequisites\n",
    "/* The script post_stage.php will be executed after the staging process ends. This will allow\n"
    " * users to perform some actions on the source tree or server before an attempt to\n"
    " * activate the app is made. For example, this will allow creating a new DB schema\n"
    " * and modifying some file or directory permissions on staged source files\n",
    "/* The script pre_unstage.php will be executed before the un-staging process begins\n",
    "/* The script post_unstage.php will be executed after the un-staging process ends\n",
    "/* The script pre_deactivate.php will be executed before the deactivating process begins\n",
    "/* The script post_deactivate.php will be executed after the deactivating process ends\n",
    "/* The script pre_rollback.php will be executed before the rollback process begins\n",
    "/* The script post_rollback.php will be executed after the rollback process ends\n",
};

// Holds the only comment end of the generated script, on its last line. The same two characters
// earlier in the text would close the comment there and turn the rest into PHP code.
const char* const kCommonComment =
    " * The following environment variables are accessable to the script:\n"
    " * \n"
    " * - KS_RUN_ONCE_NODE - a Boolean flag stating whether the current node is\n"
    " *   flagged to handle \"Run Once\" actions. In a cluster, this flag will only be set when\n"
    " *   the script is executed on once cluster member, which will allow users to write\n"
    " *   code that is only executed once per cluster for all different hook scripts. One example\n"
    " *   for such code is setting up the database schema or modifying it. In a\n"
    " *   single-server setup, this flag will always be set.\n"
    " * - KS_WEBSERVER_TYPE - will contain a code representing the web server type\n"
    " *   (\"IIS\" or \"APACHE\")\n"
    " * - KS_WEBSERVER_VERSION - will contain the web server version\n"
    " * - KS_WEBSERVER_UID - will contain the web server user id\n"
    " * - KS_WEBSERVER_GID - will contain the web server user group id\n"
    " * - KS_PHP_VERSION - will contain the PHP version Kovo Server uses\n"
    " * - KS_APPLICATION_BASE_DIR - will contain the directory to which the deployed\n"
    " *   application is staged.\n"
    " * - KS_CURRENT_APP_VERSION - will contain the version number of the application\n"
    " *   being installed, as it is specified in the package descriptor file\n"
    " * - KS_PREVIOUS_APP_VERSION - will contain the previous version of the application\n"
    " *   being updated, if any. If this is a new installation, this variable will be\n"
    " *   empty. This is useful to detect update scenarios and handle upgrades / downgrades\n"
    " *   in hook scripts\n"
    " */  \n";

// mkpath creates missing parents and also succeeds when the directory already exists. Creating
// name/data therefore creates name itself, which README and deployment.xml need.
bool makeDir(const QString& path)
{
    if (QDir().mkpath(path))
        return true;
    KDToolMessage() << "Cannot create the directory" << path;
    return false;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // An existing file is emptied first. QFile buffers its writes, so an error such as a full disk
    // may show only at the flush; without it the file would count as written.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush())
        return true;
    KDToolMessage() << "Cannot write the file" << path << ":" << file.errorString();
    return false;
}

QByteArray resource(const QString& path)
{
    // Comes before the open, since a path starting with ":" is found only once its resource data
    // is registered.
    kdToolInitResources();
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

QString fromTemplate(const QString& path, const QString& name)
{
    // Every "%1" is replaced as plain text. QString::arg would instead look for the lowest
    // numbered marker, and so could touch other percent sequences in a template.
    return QString::fromUtf8(resource(path)).replace(QLatin1String("%1"), name);
}

void generated(const QString& name)
{
    const QByteArray line = QStringLiteral("Skeleton files were generated into %1\n").arg(name).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}
}

QString KDToolSkeleton::baseName(const QString& name)
{
    // For "work/shop.v2" this gives "shop".
    return QFileInfo(name).baseName();
}

QString KDToolSkeleton::hookScript(const QString& file)
{
    // A file that is not in HOOK_SCRIPTS yields an empty text. The script has no closing PHP tag,
    // which PHP allows at the end of a file.
    const int index = HOOK_SCRIPTS.indexOf(file);
    if (index < 0)
        return QString();
    return QStringLiteral("<?php\n") + QString::fromUtf8(kOwnComments[index]) + QString::fromUtf8(kCommonComment);
}

QStringList KDToolSkeleton::applicationFiles(const QString& name)
{
    // These four and the ten hook scripts make 14 paths, the same ones createApplication writes; a
    // file added there belongs here too.
    QStringList files = {name + QStringLiteral("/data/index.php"), name + QStringLiteral("/data/LICENSE.txt"),
                         name + QStringLiteral("/README"), name + QStringLiteral("/deployment.xml")};
    for (const QString& script : HOOK_SCRIPTS)
        files << name + QStringLiteral("/scripts/") + script;
    return files;
}

QStringList KDToolSkeleton::libraryFiles(const QString& name)
{
    return {name + QStringLiteral("/library/LICENSE.txt"), name + QStringLiteral("/deployment.xml")};
}

// index.php receives the name as given, the descriptor only its base name: "work/shop.v2" appears
// whole in the first and as "shop" in the second.
bool KDToolSkeleton::createApplication(const QString& name)
{
    const QString data = name + QStringLiteral("/data");
    const QString scripts = name + QStringLiteral("/scripts");
    bool ok = makeDir(data)
        && writeFile(data + QStringLiteral("/index.php"), fromTemplate(QStringLiteral(":data/index.php"), name).toUtf8())
        && writeFile(data + QStringLiteral("/LICENSE.txt"), resource(QStringLiteral(":data/LICENSE.txt")))
        && writeFile(name + QStringLiteral("/README"), resource(QStringLiteral(":data/README")))
        && makeDir(scripts)
        && writeFile(name + QStringLiteral("/deployment.xml"),
                     fromTemplate(QStringLiteral(":/xml/template.xml"), baseName(name)).toUtf8());
    // Testing ok in the loop condition skips all scripts after an earlier failure and stops at the
    // first script that cannot be written.
    for (int i = 0; ok && i < HOOK_SCRIPTS.size(); ++i)
        ok = writeFile(scripts + QLatin1Char('/') + HOOK_SCRIPTS.at(i), hookScript(HOOK_SCRIPTS.at(i)).toLocal8Bit());
    if (ok)
        generated(name);
    return ok;
}

// A library gets no data or scripts directory, just the two files that libraryFiles lists.
bool KDToolSkeleton::createLibrary(const QString& name)
{
    const QString library = name + QStringLiteral("/library");
    const bool ok = makeDir(library)
        && writeFile(library + QStringLiteral("/LICENSE.txt"), resource(QStringLiteral(":data/LICENSE.txt")))
        && writeFile(name + QStringLiteral("/deployment.xml"),
                     fromTemplate(QStringLiteral(":/xml/template-lib.xml"), baseName(name)).toUtf8());
    if (ok)
        generated(name);
    return ok;
}
