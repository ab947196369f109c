// pkgtool: creates skeletons of deployment packages, validates descriptors
// and packs package directories into package archives.
#include "Actions.h"
#include "KDToolConfig.h"
#include "KDToolMessage.h"
#include "KDToolText.h"

#include <QtCore/QCoreApplication>

namespace
{
// The width counts the indent too: with the eight blanks of kIndent, 80 leaves 72 characters of
// text on each line.
const int kWidth = 80;
const QString kIndent = QStringLiteral("        ");

// For descriptions longer than a line. The result begins with the indent and has no line end of
// its own, as usage() puts it under the "--name" line and joins the entries itself.
QString wrapped(const char* text)
{
    return KDToolText::multiLine(QString::fromUtf8(text), kWidth, kIndent);
}

// Must run before the command line is parsed, since an option not declared here is refused as
// unexpected. The order of the expectArg() calls is the order of the short usage, and the order of
// the setDescription() calls is that of the long help; a new option needs both calls to appear in
// both.
void declareOptions(KDToolConfig& config)
{
    using C = KDToolConfig;
    // The default is an empty string, so the key is present after a normal parse and packAction()
    // has to test for emptiness, not for absence.
    config.expectArg(QStringLiteral("src-dir"), C::String, QString(), QStringLiteral("directory"), C::HasDefault);
    config.expectArg(QStringLiteral("scripts-dir"), C::String, QStringLiteral("kovo_scripts"), QStringLiteral("directory"), C::HasDefault);
    config.expectArg(QStringLiteral("package-descriptor"), C::String, QStringLiteral("deployment.xml"), QStringLiteral("xml-file"), C::HasDefault);
    config.expectArg(QStringLiteral("output-dir"), C::String, QStringLiteral("."), QStringLiteral("directory"), C::HasDefault);
    config.expectArg(QStringLiteral("php-exe"), C::String, QStringLiteral("php"), QStringLiteral("php-executable"), C::HasDefault);
    // A boolean given as "--lint" leaves the next word alone; "--lint=0" or "--lint=false" sets it
    // to false.
    config.expectArg(QStringLiteral("lint"), C::Boolean, 0, QString(), C::HasDefault);
    // Without HasDefault the key reaches `values` only when the option is given; main() reads a
    // missing one as false.
    config.expectArg(QStringLiteral("help"), C::Boolean, 0, QString(), C::HelpOption);
    // The default is worked out at this call, by looking for an installed schema next to the
    // program, so the application object must exist by now.
    config.expectArg(QStringLiteral("schema"), C::String, Actions::defaultSchema(), QStringLiteral("xsd-file"), C::HasDefault);
    config.expectArg(QStringLiteral("overwrite"), C::Boolean, 0, QString(), C::HasDefault);

    config.setDescription(QStringLiteral("src-dir"),
        wrapped("The directory that contains the application resources (PHP sources, JavaScript, etc..). The directory "
                "internal structure should match the needed structure for the application to be functional."));
    config.setDescription(QStringLiteral("scripts-dir"),
        wrapped("The directory containing the package deployment scripts. The deployment tool will search this directory "
                "for the files it expects (described in section 2.2.1) and will pack them"));
    // Texts that fit on one line carry a tab in place of the wrapping.
    config.setDescription(QStringLiteral("package-descriptor"), QStringLiteral("\tThe package descriptor file"));
    config.setDescription(QStringLiteral("output-dir"),
        wrapped("The directory in which the package is created. The package name will be created as \"<app-name>.kpk\""));
    config.setDescription(QStringLiteral("php-exe"), QStringLiteral("\tPHP executable to use for lint"));
    config.setDescription(QStringLiteral("lint"),
        wrapped("Performs a PHP lint test on the deployment scripts before creating the package"));
    config.setDescription(QStringLiteral("help"), QStringLiteral("\tDisplay this help message"));
    config.setDescription(QStringLiteral("schema"), QStringLiteral("\tPath to the package descriptor schema used for validation"));
    config.setDescription(QStringLiteral("overwrite"),
        wrapped("Lets create and create-library replace the files of an existing skeleton (without it they write "
                "nothing when one of their files exists)"));
}

// Builds the whole help as one item, so that the message puts no separating blanks between its
// lines. It goes to standard error, like the other messages of the tool.
void printHelp(const KDToolConfig& config, const QString& usageLine)
{
    const QStringList lines = {
        QStringLiteral("pkgtool version 9.2"),
        QString(),
        QStringLiteral("Usage:"),
        KDToolText::multiLine(usageLine, kWidth, kIndent),
        QString(),
        QStringLiteral("Command line actions:"),
        QStringLiteral("create <application-name>"),
        QStringLiteral("\tCreate a skeleton for new application"),
        QStringLiteral("create-library <library-name>"),
        QStringLiteral("\tCreate a skeleton for new library"),
        QStringLiteral("validate [--schema=<xsd-file>] <package-xml-descriptor-file>"),
        QStringLiteral("\tValidate a given Kovo package descriptor against the schema file"),
        QStringLiteral("pack"),
        wrapped("Create a package. The pack options should contain pointers to the application data directory, "
                "the package descriptor file, and the package scripts directory."),
        QStringLiteral("pack-library"),
        wrapped("Create a libray package. The pack options should contain pointers to the librarydirectory and the "
                "package descriptor file."),
        QStringLiteral("Options:"),
        QStringLiteral("<package-directory>"),
        wrapped("a directory containing the data and the scripts directories in addition to the package descriptor file"),
        config.usage(),
    };
    // The temporary message is written when it dies, at the end of this statement.
    KDToolMessage() << lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// With a package directory as second word, the paths found through its descriptor replace src-dir
// and package-descriptor (and scripts-dir for an application) in `values`, even where the command
// line gave them. Without one, the options are used as they are.
int packAction(QVariantMap& values, const QStringList& words, bool library)
{
    // An empty second word counts as no package directory.
    if (words.size() > 1 && !words.at(1).isEmpty()) {
        const int defaults = Actions::packageDirDefaults(values, words.at(1), library);
        // The reason has been reported by then; the code becomes the exit status.
        if (defaults != Actions::Ok)
            return defaults;
    }
    // A plain "pack" without --src-dir and without a directory ends here, because the default is
    // empty.
    if (values.value(QStringLiteral("src-dir")).toString().isEmpty()) {
        KDToolMessage() << "pack command must take source directory argument";
        return Actions::Refused;
    }
    return library ? Actions::packLibrary(values) : Actions::pack(values);
}
}

// What is returned here, mostly a status of Actions, is the exit status. Parse errors are handled
// first, then help, then the action named by the first word.
int main(int argc, char** argv)
{
    // Has to come before declareOptions(): the default schema is searched from the program's
    // directory, which is known only through this object.
    QCoreApplication application(argc, argv);

    KDToolConfig config;
    declareOptions(config);
    QVariantMap values;
    // The first word is the action and the second its argument; options may stand anywhere.
    // "--output-dir out pack demo" gives the words "pack" and "demo", as "out" is taken as the
    // option's value.
    const QStringList words = config.cmdLineParse(values, argc, argv);
    const QString program = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    // One arg() call fills all places in a single pass, so a percent sign in the program's name or
    // the option list is not taken for another placeholder.
    const QString usageLine = QStringLiteral("%1 %2 pack [package-directory]\n%1 create <application-name>\n%3 validate "
                                             "[--schema=<xsd-file>] <package-xml-descriptor-file>")
                                  .arg(program, config.shortUsage(), program);

    // Tested before the words: an unexpected option also empties the word list, and the next test
    // would then print the help instead of the error.
    if (config.errorCode() != KDToolConfig::Success) {
        KDToolMessage() << config.errorString() + QLatin1Char('\n') + QStringLiteral("Usage:\n")
                + KDToolText::multiLine(usageLine, kWidth, kIndent) + QLatin1Char('\n');
        return Actions::Refused;
    }
    // Help goes before any action. A parse that meets --help applies no defaults, so the actions
    // below could not rely on `values`. The status is Refused even when help was asked for.
    if (words.isEmpty() || values.value(QStringLiteral("help")).toBool()) {
        printHelp(config, usageLine);
        return Actions::Refused;
    }

    const QString action = words.first();
    // value() gives an empty string when there is no second word; the actions that need one check
    // the count below.
    const QString argument = words.value(1);
    if (action == QLatin1String("pack"))
        return packAction(values, words, false);
    if (action == QLatin1String("pack-library"))
        return packAction(values, words, true);
    if (action == QLatin1String("create") || action == QLatin1String("create-library")
        || action == QLatin1String("validate")) {
        // Counted on the words and not on `argument`, which cannot tell a missing word from an
        // empty one.
        if (words.size() < 2) {
            const char* const what = action == QLatin1String("create") ? "create command must take application-name argument"
                : action == QLatin1String("validate") ? "validate command must take package descriptor argument"
                                                      : "create-library command must take library-name argument";
            KDToolMessage() << what;
            return Actions::Refused;
        }
        const bool overwrite = values.value(QStringLiteral("overwrite")).toBool();
        if (action == QLatin1String("create"))
            return Actions::createSkel(argument, overwrite);
        if (action == QLatin1String("create-library"))
            return Actions::createSkelLib(argument, overwrite);
        // Of the options, only the schema matters to this action.
        return Actions::validateSchema(argument, values);
    }
    // An unknown action does nothing and keeps status 0, but says so.
    KDToolMessage() << QStringLiteral("Unknown action %1 (%2 --help lists the actions and options)\nUsage:\n").arg(action, program)
            + KDToolText::multiLine(usageLine, kWidth, kIndent) + QLatin1Char('\n');
    return Actions::Ok;
}
