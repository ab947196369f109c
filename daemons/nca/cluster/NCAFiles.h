#ifndef NCAFILES_H
#define NCAFILES_H

#include "KDbConnectionPtr.h"
#include "NCADBRecord.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

/// The database copy of one cluster-synced text file: one NCA_FILES row per
/// line, trimmed, in LINE_NUMBER order.
class NCAFiles : public NCADBRecord
{
public:
    NCAFiles() = default;
    explicit NCAFiles(const QString& name) : _name(name) {}
    ~NCAFiles() override;

    /// Replaces the file's rows by the record's lines. Runs in the caller's
    /// transaction, or in one of its own so that no reader meets the rows
    /// deleted and not yet written back. Throws KException.
    void update(KDbConnectionPtr connection) override;
    /// Appends the stored lines. Throws KException.
    virtual void load(KDbConnectionPtr connection);

    /// Splits at every "\n", keeping empty parts, each trimmed.
    void setContent(const QString& content);
    QString getContentString() const;

    QString _name;
    QStringList _lines;
};

#endif // NCAFILES_H
