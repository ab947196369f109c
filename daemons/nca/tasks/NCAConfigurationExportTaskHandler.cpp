#include "NCAConfigurationExportTaskHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KovoDbSQliteInfo.h"
#include "NCAConfigurationExportEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAGuiSnapshot.h"
#include "NCALog.h"
#include "NCAReply.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

/// A directory only this process's user can enter, removed with what it
/// holds when the object goes, whichever way the export ends.
class PrivateDirectory
{
public:
    PrivateDirectory()
    {
        // Qt gives no path for a temporary directory that does not exist;
        // the pattern would then land in the root directory.
        const QString base = QDir::tempPath();
        if (base.isEmpty()) {
            _error = QString::fromLocal8Bit(std::strerror(ENOENT));
            return;
        }
        QByteArray pattern = QFile::encodeName(base) + "/kovo_config_nca_XXXXXX";
        // mkdtemp makes the directory with mode 0700.
        if (::mkdtemp(pattern.data()))
            _path = QFile::decodeName(pattern);
        else
            _error = systemError();
    }
    ~PrivateDirectory()
    {
        if (!_path.isEmpty())
            QDir(_path).removeRecursively();
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    const QString& path() const { return _path; }
    const QString& error() const { return _error; }

private:
    QString _path;
    QString _error;
};

/// One zip archive being written; discarded unless closed.
class ZipWriter
{
public:
    explicit ZipWriter(const QString& path)
    {
        int code = 0;
        _archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_EXCL, &code);
        if (!_archive) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            _openError = QString::fromLocal8Bit(zip_error_strerror(&error));
            zip_error_fini(&error);
        }
    }
    ~ZipWriter()
    {
        if (_archive)
            zip_discard(_archive);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    bool add(const QString& name, const QByteArray& data)
    {
        if (!_archive)
            return false;
        // The archive keeps the bytes until it is closed.
        _kept.append(data);
        const QByteArray& bytes = _kept.last();
        zip_source_t* source = zip_source_buffer(_archive, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        if (!source)
            return false;
        if (zip_file_add(_archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            return false;
        }
        return true;
    }
    bool close()
    {
        if (!_archive)
            return false;
        if (zip_close(_archive) != 0)
            return false;
        _archive = nullptr;
        return true;
    }
    QString errorString() const { return _archive ? QString::fromLocal8Bit(zip_strerror(_archive)) : _openError; }

private:
    zip_t* _archive = nullptr;
    QString _openError;
    QList<QByteArray> _kept;
};

const char* const SnapshotConnectionName = "nca_gui_for_export";

/// The GUI's own SQLite database of a single server, under the name the
/// export removes again.
class GuiDatabase
{
public:
    explicit GuiDatabase(const NCAConfig& config)
        : _catalogue(KovoDbSQliteInfo::get(config._installDir)),
          _db(_catalogue.connection(KovoDbSQliteInfo::GUI, QLatin1String(SnapshotConnectionName)))
    {
    }
    ~GuiDatabase()
    {
        _connection = KDbConnectionPtr();
        _catalogue.close(_db);
    }
    KDbConnectionPtr connection()
    {
        if (!_connection)
            _connection = KDbConnectionPtr(new KDbConnection(_db), false);
        return _connection;
    }

private:
    KovoDbSQliteInfo& _catalogue;
    QSqlDatabase _db;
    KDbConnectionPtr _connection;
};
} // namespace

void NCAConfigurationExportTaskHandler::installAll()
{
    NCATaskDispatchTable::add({nca::ExportConfiguration, NCATaskDispatchTable::call(doExportConfiguration)});
}

QByteArray NCAConfigurationExportTaskHandler::zipEntries(const QMap<QString, QByteArray>& entries)
{
    // A name reserved in the shared temporary directory could be taken over
    // by another local user before the archive is written; a private
    // directory cannot.
    PrivateDirectory directory;
    if (directory.path().isEmpty())
        throw KException(QStringLiteral("Cannot create temp file for configuration export. %1").arg(directory.error()));
    const QString path = directory.path() + QStringLiteral("/kovo_config_nca.zip");
    KLOG(NCA_LOG, KDebug::KDBG2) << "Temporary file for exported data is at" << path;

    ZipWriter archive(path);
    for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry) {
        if (!archive.add(entry.key(), entry.value()))
            throw KException(QStringLiteral("Cannot write data for configuration export item %1. %2")
                                 .arg(entry.key(), archive.errorString()));
    }
    if (!archive.close())
        throw KException(QStringLiteral("Cannot close configuration export file. %1").arg(archive.errorString()));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Cannot read zip file contents. %1").arg(file.errorString()));
    const QByteArray bytes = file.readAll();
    file.close();
    file.remove();
    return bytes;
}

void NCAConfigurationExportTaskHandler::doExportConfiguration(NCATask& task, KDbConnectionPtr connection)
{
    try {
        KJSONRoot root(task._extraData);
        const KJSONElement request = root.toElement();
        NCAConfigurationExportEvent event(NCAEventId::ConfigurationExport, &task._config, connection.Get());
        if (request.hasObject(QStringLiteral("directivesBlacklist"))) {
            for (const QString& name : request.namedObject(QStringLiteral("directivesBlacklist")).toStringList())
                event._directivesBlacklist.insert(name);
        }
        NCAEventDispatcher::get()->processEvent(event);

        NCAReply reply;
        reply._taskSequence = task._sequence;
        reply._taskId = nca::ExportConfiguration;
        reply._nodeId = task._nodeId;
        reply._body = zipEntries(event._files);
        reply.update(connection);
        KLOG(NCA_LOG, KDebug::KDBG2) << "Created configuration export reply with id" << reply._id;

        if (!request.hasObject(QStringLiteral("snapshotName"))) {
            KLOG(NCA_LOG, KDebug::KDBG2) << "Export called without a snapshot name";
            return;
        }
        if (!request.hasObject(QStringLiteral("snapshotType"))) {
            KLOG(NCA_LOG, KDebug::KWARNING) << "Export called without a snapshot name but without a snapshot type";
            return;
        }
        NCAGuiSnapshot snapshot;
        snapshot._name = request.namedObject(QStringLiteral("snapshotName")).toString();
        snapshot._type = request.namedObject(QStringLiteral("snapshotType")).toInt();
        snapshot._data = reply._body;
        snapshot._creationTime = quint32(QDateTime::currentSecsSinceEpoch());
        KLOG(NCA_LOG, KDebug::KDBG2) << "Export called with a snapshot name:" << snapshot._name;
        if (connection->isSQlite()) {
            GuiDatabase gui(task._config);
            snapshot.update(gui.connection());
        } else {
            snapshot.update(connection);
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Cannot read extra data for export configuration task:"
                                      << QString::fromUtf8(task._extraData) << "." << e.what();
    }
}
