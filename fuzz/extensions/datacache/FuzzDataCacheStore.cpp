// Entries of the data cache's disk store as another worker left them, read
// by the data-cache extension in the request host: a script stores a value
// under a key, the entry's file then holds any bytes with any expiry time,
// and the next request fetches it (alone and in a list of keys), so the key
// is parsed, the file found, its time checked and fixed, and its bytes
// unserialized into the script's value. The same bytes go through the
// engine's unserializer directly: a value it takes must serialize to a text
// it takes again, and to the same text. Fields (see FuzzFields): the key
// ("namespace::key"), the entry's bytes (serialized), the expiry in seconds
// from now, further keys (one a line).
#include "FuzzFields.h"
#include "FuzzInstallation.h"
#include "FuzzPhpValue.h"
#include "KovoHost.h"
#include "kovo_internal.h"

#include <QtCore/QDirIterator>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace
{
enum Field
{
    Key,
    Entry,
    Expiry,
    MoreKeys,
    FieldCount
};

FuzzInstallation* install = nullptr;
KovoHost* host = nullptr;
QString store;

QString text(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

QJsonObject call(const char* name, const QJsonArray& args)
{
    return QJsonObject{{"call", name}, {"args", args}, {"use_result", true}};
}

QJsonObject request(const QJsonArray& script)
{
    return QJsonObject{{"uri", "/cache.php"}, {"headers", QJsonObject{{"Host", "shop"}}}, {"script", script}};
}

// The one entry file the first request wrote (no writer's temporary file).
QString entryFile()
{
    QDirIterator it(store, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (!it.fileName().startsWith(QLatin1String("_T_")))
            return file;
    }
    return QString();
}

QByteArray serialized(kval* value)
{
    smart_str buffer = {nullptr, 0};
    php_serialize_data_t state;
    PHP_VAR_SERIALIZE_INIT(state);
    php_var_serialize(&buffer, value, &state);
    PHP_VAR_SERIALIZE_DESTROY(state);
    const QByteArray out = buffer.s ? QByteArray(buffer.s->val, int(buffer.s->len)) : QByteArray();
    smart_str_free(&buffer);
    return out;
}

bool unserialized(const QByteArray& text, kval* out)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.constData());
    php_unserialize_data_t state;
    PHP_VAR_UNSERIALIZE_INIT(state);
    const bool ok = php_var_unserialize(out, &p, p + text.size(), &state) != 0;
    PHP_VAR_UNSERIALIZE_DESTROY(state);
    return ok;
}

// What the unserializer takes comes back from the serializer in a form it
// takes again, and that form is stable.
void checkRoundTrip(const QByteArray& bytes)
{
    kovo_request_activate();
    kval first;
    if (!bytes.isEmpty() && unserialized(bytes, &first)) {
        const QByteArray once = serialized(&first);
        kovo_val_release(&first);
        if (EG(exception)) {
            kovo_clear_exception(); // a class that may not be serialized
        } else {
            kval second;
            if (!unserialized(once, &second))
                std::abort();
            const QByteArray twice = serialized(&second);
            kovo_val_release(&second);
            if (twice != once)
                std::abort();
        }
    }
    kovo_request_deactivate_executor();
    kovo_free_request_resources();
}

const FuzzFields::FieldMutator mutators[FieldCount] = {nullptr, FuzzPhpValue::mutateText};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static FuzzInstallation installation;
    install = &installation;
    store = install->path(QStringLiteral("tmp/dcfuzz"));
    KovoHost::Options options;
    options.engineExtensions << QStringLiteral(KOVO_EXTENSION_FILE);
    options.sapiName = QStringLiteral("apache2handler");
    options.recordCalls = false;
    options.defines << "kovo.conf_dir=" + install->path(QStringLiteral("etc"))
                    << QStringLiteral("kovo.httpd_uid=%1").arg(getuid())
                    << QStringLiteral("kovo.httpd_gid=%1").arg(getgid())
                    << QStringLiteral("kovo_datacache.log_verbosity_level=5")
                    << QStringLiteral("kovo_datacache.log_rotation_size=1")
                    << QStringLiteral("kovo_datacache.enable_statistics=0")
                    << "kovo_datacache.disk.save_path=" + store;
    host = new KovoHost(options);
    QString error;
    if (!host->startup(&error))
        qFatal("kovohost start-up failed: %s", qPrintable(error));
    host->takeRecord();
    std::atexit([] { delete host; });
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
    // The entries of the last input go; the store's own directory stays.
    const QDir base(store + QStringLiteral("/KovoDiskStorageDir"));
    for (const QFileInfo& entry : base.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (entry.isDir())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
    const QString key = text(f[Key]);
    host->runRequest(request({call("kovo_disk_cache_store", {key, "placeholder", 600})}));
    const QString file = entryFile();
    if (!file.isEmpty()) {
        QFile entry(file);
        if (!entry.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        entry.write(f[Entry]);
        entry.close();
        // Any expiry, past or future, within what a file time holds.
        const long long offset = qBound(-2000000000LL, f[Expiry].trimmed().toLongLong(), 2000000000LL);
        const timeval times[2] = {{time_t(std::time(nullptr) + offset), 0}, {time_t(std::time(nullptr) + offset), 0}};
        ::utimes(QFile::encodeName(file).constData(), times);
    }
    QJsonArray keys{key};
    for (const QByteArray& line : f[MoreKeys].split('\n'))
        if (!line.isEmpty())
            keys.append(text(line));
    QJsonArray list;
    list.append(QJsonValue(keys));
    host->runRequest(request({call("kovo_disk_cache_fetch", {key}), call("kovo_disk_cache_fetch", list),
                              call("kovo_disk_cache_exists", {key}), call("kovo_disk_cache_fetch", {key})}));
    host->takeRecord();
    checkRoundTrip(f[Entry]);
    return 0;
}
