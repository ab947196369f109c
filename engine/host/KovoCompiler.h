#ifndef KOVOCOMPILER_H
#define KOVOCOMPILER_H

#include "kovo_engine.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

#include <vector>

/// One step of a script that the host carries out itself (errors, time,
/// memory, dumps, notes, per-call objects).
struct KovoHostStep {
    enum Kind { Error, Elapse, Memory, Dump, Note, MakeObject, MakeClosure, Crash, Include, NamedValue, KeepValue, Superglobal };
    Kind kind;
    int level = 0;
    qint64 amount = 0;
    uint32_t line = 0;
    QByteArray file;
    QByteArray text;
    QJsonObject value;
    kovo_function *function = nullptr; // of a closure
    _kovo_op_array *code = nullptr;     // of an included file or eval'd text
    QList<KovoHostStep> diagnostics;    // what compiling that code reports
    bool missing = false;               // an included file that does not exist
    bool fromDisk = false;              // an included file read and compiled when the step runs
};

/// Turns the script tree of a scenario into op arrays: the file's code and
/// one op array per user function it defines. Op arrays can be kept in an
/// opcode-cache store and reused by later requests.
class KovoCompiler
{
public:
    struct Function {
        kovo_op_array *op;
        QByteArray lowerName;
        kovo_class_entry *scope;
        bool closure; // reached through its object or its call step, not by name
    };

    /// `cache` is the opcode-cache store (null: compile everything afresh).
    explicit KovoCompiler(QHash<QByteArray, kovo_op_array *> *cache);
    ~KovoCompiler();

    kovo_op_array *compile(const QJsonArray& steps, const QByteArray& file, QString *error);

    /// The user functions the script defines, in definition order.
    const QList<Function>& functions() const { return _functions; }
    /// What compiling the file reports (errors, warnings) before it runs.
    const QList<KovoHostStep>& diagnostics() const { return _diagnostics; }
    /// Op arrays compiled for this request only (destroyed with the compiler).
    const QList<kovo_op_array *>& fresh() const { return _fresh; }

    /// Frees an op array with the host data of its steps.
    static void destroyOpArray(kovo_op_array *op);
    /// Frees only the host data of an op array (the engine frees the rest).
    static void freeHostData(kovo_op_array *op);
    /// Hands an op array compiled here to the caller, who destroys it.
    void release(kovo_op_array *op) { _fresh.removeOne(op); }

private:
    struct Context;

    bool compileSteps(Context& ctx, const QJsonArray& steps, QString *error);
    bool compileStep(Context& ctx, const QJsonObject& step, QString *error);
    bool defineFunction(Context& ctx, const QByteArray& name, kovo_class_entry *scope, const QJsonObject& step,
                        QString *error);
    bool compileInclude(Context& ctx, const QJsonObject& step, QString *error);
    kovo_op_array *defineClosure(Context& ctx, const QJsonObject& def, const QJsonValue& body, QString *error);
    kovo_op_array *finish(Context& ctx, const QByteArray& key, kovo_string *name, kovo_class_entry *scope);
    bool makeArgs(Context& ctx, const QJsonArray& args, kval *out, QString *error);

    QHash<QByteArray, kovo_op_array *> *_cache;
    QList<Function> _functions;
    QList<kovo_op_array *> _fresh;
    QHash<QByteArray, bool> _defined;
    int _closures = 0;
    QList<KovoHostStep> _diagnostics;
};

#endif // KOVOCOMPILER_H
