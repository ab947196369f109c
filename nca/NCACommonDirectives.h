#ifndef NCACOMMONDIRECTIVES_H
#define NCACOMMONDIRECTIVES_H

#include <QSet>
#include <QString>
#include <QStringList>

class NCAConfig;

/// The directives that never leave the node (its identity, the agent's own
/// settings, the extension manager's loading lines): kept out of blueprint
/// seeding and of the comparisons of ini files with the blueprint.
class NCACommonDirectives
{
public:
    /// Rebuilds both lists from the fixed names and the configuration's
    /// excluded directives; called at every daemon initialisation.
    static void initialize(const NCAConfig& config);
    /// True: keep the directive out of seeding and comparison.
    static bool ignoreDirective(const QString& name);
    /// True: seed the directive although it is ignored.
    static bool exceptDirective(const QString& name);

    static QStringList ignoreDirectives();

private:
    static QStringList _ignoreDirectives;
    static QSet<QString> _exceptDirectives;
};

#endif // NCACOMMONDIRECTIVES_H
