#ifndef NCACHECKFILECONTENT_H
#define NCACHECKFILECONTENT_H

#include "KScheduledTaskInterface.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

/// Scheduler check: each synced file on disk against its database copy,
/// blank and comment lines and surrounding white space ignored; a file that
/// differs raises event 99 on the scheduler's bus.
class NCACheckFileContent : public KScheduledTaskInterface
{
public:
    NCACheckFileContent();
    ~NCACheckFileContent() override;

    void process(NCASchedulerThread* thread) override;
    void doCheckFile(NCASchedulerThread* thread, const QString& name);
    bool isFileChanged(const QString& diskText, const QStringList& storedLines) const;

    /// The file's bytes as text: UTF-8 up to the first NUL byte.
    static QString decodeUpToNul(const QByteArray& bytes);

private:
    QStringList _names;
};

#endif // NCACHECKFILECONTENT_H
