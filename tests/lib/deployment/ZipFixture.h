#ifndef ZIPFIXTURE_H
#define ZIPFIXTURE_H

// Archives for the deployment tests, written with the zip library directly
// (not the class under test), so that any entry name can be made: "../x",
// absolute names, "DEPLOYMENT.JSON", directory entries.
#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <zip.h>

namespace ZipFixture
{
typedef QList<QPair<QString, QByteArray>> Entries;

/// Writes the entries in order; a name ending with "/" is a directory
/// entry. `store` keeps the data uncompressed, so a test can damage it.
inline bool write(const QString& path, const Entries& entries, bool store = false)
{
    QFile::remove(path);
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!archive)
        return false;
    for (const auto& entry : entries) {
        const QByteArray name = entry.first.toUtf8();
        zip_int64_t index = -1;
        if (name.endsWith('/')) {
            index = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // The library reads the bytes at close: they live in the list until then.
            zip_source_t* source = zip_source_buffer(archive, entry.second.constData(), zip_uint64_t(entry.second.size()), 0);
            index = source ? zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8) : -1;
            if (index < 0 && source)
                zip_source_free(source);
            if (index >= 0 && store)
                zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
        }
        if (index < 0) {
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

/// The archive's bytes, written through a file beside `scratch`.
inline QByteArray bytes(const QString& scratch, const Entries& entries)
{
    if (!write(scratch, entries))
        return QByteArray();
    QFile file(scratch);
    const QByteArray data = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    QFile::remove(scratch);
    return data;
}

/// The entry names of an archive in archive order.
inline QStringList names(const QString& path)
{
    QStringList result;
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!archive)
        return result;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i)
        result << QString::fromUtf8(zip_get_name(archive, zip_uint64_t(i), 0));
    zip_discard(archive);
    return result;
}
} // namespace ZipFixture

#endif // ZIPFIXTURE_H
