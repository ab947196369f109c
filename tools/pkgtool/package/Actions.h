#ifndef ACTIONS_H
#define ACTIONS_H

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

/// The actions of the package tool. Each returns the tool's exit status:
/// 0 success, 1 when something failed (the archive may still have been
/// written), 255 when a precondition failed or the descriptor is unparsable.
class Actions
{
public:
    enum Status
    {
        Ok = 0,
        Failed = 1,
        Refused = 255
    };

    /// The hook scripts that the syntax check of pack covers, in order.
    static const QStringList LINTED_SCRIPTS;

    /// Write a skeleton; Refused, writing nothing, when a file of the
    /// skeleton exists and `overwrite` is false.
    static int createSkel(const QString& name, bool overwrite = false);
    static int createSkelLib(const QString& name, bool overwrite = false);
    static int validateSchema(const QString& descriptor, const QVariantMap& values);
    static int pack(QVariantMap& values);
    static int packLibrary(QVariantMap& values);

    /// Takes src-dir, scripts-dir and package-descriptor from the package
    /// directory `dir` and its descriptor; Ok, or Refused with a diagnostic.
    static int packageDirDefaults(QVariantMap& values, const QString& dir, bool library);

    /// Where installed files are looked for, in order: the installation
    /// the program itself lies in (the parent of its bin/), then the one
    /// the tool was built for.
    static QStringList installDirs();
    /// The first of installDirs() that holds `relative`; empty when none does.
    static QString installedFile(const QString& relative);
    /// The schema the option `schema` defaults to.
    static QString defaultSchema();
    /// The interpreter of the syntax check.
    static QString phpExe(const QVariantMap& values);
    /// `output-dir` joined with the archive name.
    static QString archivePath(const QString& outputDir, const QString& name, const QString& version);
    /// Whether `path` lies strictly inside the directory `dir`, both cleaned
    /// of "." and ".." components (no links resolved).
    static bool strictlyInside(const QString& path, const QString& dir);

private:
    /// Reads and validates the descriptor, then writes the archive.
    static int packPackage(QVariantMap& values, bool library, int status);
};

#endif // ACTIONS_H
