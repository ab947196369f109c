#ifndef APPRULE_H
#define APPRULE_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

class KJSONElement;

/// One monitor rule of a deployed application: read from its JSON form,
/// turned into the form body with which the GUI's web API creates it, and
/// (for a whole application) deleted from the node agent's rule tables.
class AppRule
{
public:
    /// Form fields in the order they were added: (key, value).
    typedef QList<QPair<QString, QString>> FormFields;

    class Condition
    {
    public:
        explicit Condition(const KJSONElement& json);
        static void deleteByRuleId(int ruleId, KDbConnectionPtr connection);
        static void deleteByTriggerId(int triggerId, KDbConnectionPtr connection);

        QString operation;
        QString attribute;
        QString operand;
    };

    class Action
    {
    public:
        explicit Action(const KJSONElement& json);
        /// The actions of a JSON array: type 3 (custom URL) is dropped, type 0
        /// (e-mail) loses its URL.
        static QList<Action> fromJSON(const KJSONElement& array);
        static void deleteByTriggerId(int triggerId, KDbConnectionPtr connection);

        int actionType = 0;
        QString actionUrl;
        int tracingMode = 0;
    };

    class Trigger
    {
    public:
        explicit Trigger(const KJSONElement& json);
        /// Every trigger of the rule, with its actions and conditions.
        static void deleteByRuleId(int ruleId, KDbConnectionPtr connection);

        int severity = 0;
        QList<Condition> conditions;
        QList<Action> actions;
    };

    explicit AppRule(const KJSONElement& json);

    static QList<Condition> fromJSON(const KJSONElement& array, const Condition* kind);
    static QList<Trigger> fromJSON(const KJSONElement& array, const Trigger* kind);

    /// The web API's form body that creates this rule for the application.
    QByteArray toPostData(int appId) const;

    static FormFields& addProperty(FormFields& query, const QString& name, const QString& value);
    static FormFields& addTriggerProperty(FormFields& query, int trigger, const QString& name, const QString& value);
    static FormFields& addConditionProperty(FormFields& query, int condition, const QString& name, const QString& value);
    static FormFields& addTriggerConditionProperty(FormFields& query, int trigger, int condition, const QString& name,
                                                   const QString& value);
    static FormFields& addTriggerActionProperty(FormFields& query, int trigger, int action, const QString& name,
                                                const QString& value);
    /// Pairs joined by "&", key and value by "="; see encodeComponent.
    static QByteArray encode(const FormFields& query);
    /// "&", "=", "#", "%", blanks, control and non-ASCII characters and those a
    /// URL never holds are percent-encoded; "[", "]" and "+" stay.
    static QByteArray encodeComponent(const QString& text);

    /// Every rule of the application, children before their parents. Runs
    /// on the caller's connection and transaction; the first failing
    /// statement throws.
    static void deleteByAppId(int appId, KDbConnectionPtr connection);

    QString typeId;
    int enabled = 0;
    QString name;
    QString description;
    QString url;
    QList<Condition> conditions;
    QList<Trigger> triggers;
};

#endif // APPRULE_H
