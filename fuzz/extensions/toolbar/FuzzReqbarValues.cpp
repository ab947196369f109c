// PHP values and texts of the application as the toolbar's recorders turn
// them into text, with the privacy lists in force: any value through the
// backtrace's value printer, an array as an exception's trace frame (class,
// function, file, line, arguments) and its JSON form, the doc comments of
// the running functions as the SQL monitor describes them (never an
// asterisk in the text), and the texts a script hands to pg_query and
// pg_send_query, recorded one statement per piece. Fields (see FuzzFields):
// the value (serialized), the keys, expressions and functions lists, the doc
// comments of the current frame and its caller (separated by 0x1f), the
// query texts (one a line).
#include "FuzzFields.h"
#include "FuzzPhpValue.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KReqbar.h"
#include "PHPFunction.h"
#include "PHPFunctionAllocator.h"
#include "PrivacyHandler.h"
#include "ReqbarPostgreHandler.h"
#include "StatisticsGlobals.h"
#include "StatmodDirectives.h"
#include "kovo_internal.h"

#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{
enum Field
{
    Value,
    Keys,
    Expressions,
    Functions,
    DocComments,
    Queries,
    FieldCount
};

QTemporaryDir* dir = nullptr;

void write(const QString& name, const QByteArray& content)
{
    QFile file(dir->filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        std::abort();
}

// The SQL monitor's base for the description of the running code.
class Describer : public ReqbarSqlHandler
{
public:
    Describer() : ReqbarSqlHandler(KDebug::DEVNULL) {}
    QString getErrorMsg(KReqbar::SqlQuery&, const DbConnectionPtr&, const StatementPtr&, PHPFunction*) override
    {
        return QString();
    }
    int getAffectedRows(KReqbar::SqlQuery&, const DbConnectionPtr&, const StatementPtr&, PHPFunction*) override
    {
        return 0;
    }
};

void checkValue(const QByteArray& serialized)
{
    kval value;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(serialized.constData());
    php_unserialize_data_t state;
    PHP_VAR_UNSERIALIZE_INIT(state);
    const bool ok = !serialized.isEmpty() && php_var_unserialize(&value, &p, p + serialized.size(), &state);
    PHP_VAR_UNSERIALIZE_DESTROY(state);
    if (!ok)
        return;
    PHPFunction::kvalToString(&value);
    if (KV_IS_ARRAY(&value)) {
        PHPFunction* frame = PHPFunction::createFromFrameArray(&value);
        // As the backtrace's JSON holds its frames.
        KJSONRoot root(KJSONElement::Array);
        KJSONElement frames = root.toElement();
        frames.arrayAppend(frame->toJSON());
        frame->destroy();
    }
    kovo_val_release(&value);
}

// User functions whose doc comments are the texts, the first the running one.
void checkDescription(const QByteArray& field)
{
    const QList<QByteArray> comments = field.split('\x1f');
    std::vector<kovo_op_array> functions(size_t(comments.size()));
    std::vector<kovo_execute_data> frames(size_t(comments.size()));
    for (size_t i = 0; i < functions.size(); ++i) {
        functions[i] = kovo_op_array();
        functions[i].type = KOVO_USER_FUNCTION;
        const QByteArray& text = comments.at(int(i));
        functions[i].doc_comment = text.isEmpty() ? nullptr : kovo_string_init(text.constData(), size_t(text.size()), 0);
        frames[i] = kovo_execute_data();
        frames[i].func = reinterpret_cast<kovo_function*>(&functions[i]);
        frames[i].prev_execute_data = i + 1 < frames.size() ? &frames[i + 1] : nullptr;
    }
    kovo_execute_data* saved = EG(current_execute_data);
    EG(current_execute_data) = &frames[0];
    const QString description = Describer().getFunctionDescription();
    EG(current_execute_data) = saved;
    for (kovo_op_array& f : functions)
        if (f.doc_comment)
            kovo_string_release(f.doc_comment);
    if (description.contains(QLatin1Char('*')))
        std::abort();
}

// A call of the named pg function with the one text argument, as the hooks
// hand it to the monitor.
void checkQuery(ReqbarPostgreHandler& handler, const char* name, const QByteArray& text)
{
    kovo_internal_function function = kovo_internal_function();
    function.type = KOVO_INTERNAL_FUNCTION;
    function.function_name = kovo_string_init(name, strlen(name), 0);
    const size_t cells = size_t(KOVO_CALL_FRAME_SLOT) + 1;
    std::vector<kval> memory(cells);
    kovo_execute_data* frame = reinterpret_cast<kovo_execute_data*>(memory.data());
    *frame = kovo_execute_data();
    frame->func = reinterpret_cast<kovo_function*>(&function);
    frame->num_args = 1;
    kovo_val_stringl(KOVO_CALL_ARG(frame, 1), text.constData(), size_t(text.size()));
    kval result;
    KVAL_TRUE(&result);
    PHPFunction* call = PHPFunction::create(&function);
    call->setReturnValue(&result);
    kovo_execute_data* saved = EG(current_execute_data);
    EG(current_execute_data) = frame;
    const int before = KReqbar::instance()->sqlQueries().size();
    handler.onPosgreQuery(call);
    EG(current_execute_data) = saved;
    call->setReturnValue(nullptr);
    call->destroy();
    kovo_val_release(KOVO_CALL_ARG(frame, 1));
    kovo_string_release(function.function_name);
    int pieces = 0;
    for (const QString& piece : QString::fromUtf8(text.constData(), text.size()).split(QLatin1Char(';')))
        pieces += piece.isEmpty() ? 0 : 1;
    // A sent query is held until the connection's next call: at most one behind.
    const int recorded = KReqbar::instance()->sqlQueries().size() - before;
    if (recorded > pieces + 1 || recorded < pieces - 1)
        std::abort();
}

const FuzzFields::FieldMutator mutators[FieldCount] = {FuzzPhpValue::mutateText};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Removed when the program ends.
    static QTemporaryDir scratch;
    dir = &scratch;
    kovo_engine_startup();
    kovo_engine_register_core_ini();
    std::atexit(kovo_engine_shutdown);
    PHPFunctionAllocator::initialize(false, 0);
    // Masking is on for the whole run (the printer asks once per process).
    PrivacyHandler::instance()->init(dir->path(), true, KDebug::DEVNULL);
    statistics_globals.reqbar_globals.collect_options = COLLECT_SQL;
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed)
{
    return FuzzFields::mutate(data, size, maxSize, seed, FieldCount, mutators);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const QList<QByteArray> f = FuzzFields::split(data, size, FieldCount);
    write(QStringLiteral("kovo_privacy_keys.txt"), f[Keys]);
    write(QStringLiteral("kovo_privacy_regex.txt"), f[Expressions]);
    write(QStringLiteral("kovo_privacy_functions.txt"), f[Functions]);
    PrivacyHandler::instance()->init(dir->path(), true, KDebug::DEVNULL);
    kovo_request_activate();
    checkValue(f[Value]);
    checkDescription(f[DocComments]);
    KReqbar::instance()->reset();
    KReqbar::instance()->setCollectionEnabled(true, false);
    {
        ReqbarPostgreHandler handler(KDebug::DEVNULL);
        for (const QByteArray& line : f[Queries].split('\n')) {
            checkQuery(handler, "pg_query", line);
            checkQuery(handler, "pg_send_query", line);
        }
        handler.reset(true);
    }
    KReqbar::instance()->reset();
    kovo_request_deactivate_executor();
    kovo_free_request_resources();
    return 0;
}
