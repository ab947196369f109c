#ifndef KPHPGLOBALSEVALUATOR_H
#define KPHPGLOBALSEVALUATOR_H

#include "KPHPGlobal.h"

#include <QtCore/QByteArray>

class KPHPGlobalsKey;

/// Reads one superglobal of the current request out of the engine's global
/// symbol table. Nothing is cached: every call pings the superglobal (so a
/// just-in-time one such as _SERVER is created) and looks it up again.
class KPHPGlobalsEvaluator
{
public:
    virtual ~KPHPGlobalsEvaluator();

    /// The element's text by its PHP type (string bytes, decimal integer,
    /// "%.*H" float, "true"/"false", else serialized); empty when absent.
    virtual QByteArray globalElementEval(const KPHPGlobalsKey& key);
    virtual bool globalExists();
    /// The whole superglobal serialized; empty when it does not exist.
    virtual QByteArray globalEval();
    virtual bool globalElementExists(const KPHPGlobalsKey& key);

    /// A new evaluator of the type's kind; null outside GET..SERVER.
    static KPHPGlobalsEvaluator* create(int type);

    const QByteArray& globalName() const { return _globalName; }

protected:
    explicit KPHPGlobalsEvaluator(const QByteArray& name);

private:
    void init();
    void* getKvalByKey(const KPHPGlobalsKey& key) const;
    static QByteArray kvalSerialize(void* value);
    void pingAutoGlobal(const char* name, size_t length) const;

    QByteArray _globalName;
    void* _theKval = nullptr;
};

#endif // KPHPGLOBALSEVALUATOR_H
