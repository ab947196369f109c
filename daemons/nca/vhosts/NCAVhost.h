#ifndef NCAVHOST_H
#define NCAVHOST_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <list>
#include <memory>
#include <set>

class KJSONElement;
class KSafeSqlQuery;
class KovoServerInfo;
class NCAFileDeleter;
class QVariant;
class QSqlDatabase;
class QSqlRecord;

/// One virtual host of the node's web server: a row of NCA_VHOSTS with its
/// address bindings in NCA_VHOSTS_BINDINGS. Fields are named by the columns
/// that store them. Shared as QSharedPointer<NCAVhost>; used by one thread at
/// a time. The persistence operations run on the caller's connection and
/// open no transaction of their own.
class NCAVhost
{
public:
    enum eType
    {
        VHOST_TYPE_CONFIG_FILE = 0,
        VHOST_TYPE_IIS = 1
    };

    enum ERROR_REPORTING_LEVEL
    {
        LEVEL_ALL = 0,
        LEVEL_ERRORS = 1
    };

    enum VALID_RC
    {
        RC_INVALID = 0,
        RC_VALID = 1,
        RC_NO_VERDICT = 2,
        /// An edit would give the host another name or port.
        RC_NAME_CHANGED = 3,
        RC_PORT_CHANGED = 4,
        RC_FILE_OPEN_ERROR = 5,
        RC_FILE_NOT_FOUND = 6,
        /// Apache has no SSL module loaded.
        RC_NO_SSL_MODULE = 7
    };

    enum OwnerType
    {
        OWNER_USER = 0,
        OWNER_KOVO = 1,
        OWNER_MANAGED = 2
    };

    /// One address binding; equal and ordered by its key "address:hostname:port".
    struct Binding
    {
        bool IS_SSL = false;
        QString HOSTNAME;
        int PORT = -1;
        QString ADDRESS;

        QString key() const;
        bool operator==(const Binding& other) const;
    };
    typedef QList<Binding> Bindings;
    typedef std::list<QSharedPointer<NCAVhost>> List;

    /// One request to create or change a host, as a task payload carries it.
    struct CreateData
    {
        QString templateText;
        QString name;
        bool sslSupport = false;
        int port = -1;
        int vhostId = -1;
        quint32 validationFailed = 0;
        QString validationError;
        QString sslCertificate;
        QString sslCertificateKey;
        QString sslCertificateChain;
        bool forceCreate = false;
        QString sslAppName;
        bool isDeployment = false;

        /// Takes the keys the object has; throws KException on a key of the wrong type.
        void fromJSON(const KJSONElement& element);
    };

    /// Flags of createFiles.
    enum CreateFlags : unsigned
    {
        CREATE_TEMPORARY = 1,
        /// Apache with php-fpm: the document root is reached through a short link.
        CREATE_PHP_FPM = 6
    };

    NCAVhost(KDebug::StreamId log, eType type);
    explicit NCAVhost(const QSqlRecord& row);
    virtual ~NCAVhost();

    // --- Identity and order ---------------------------------------------------------
    QString getUniqueName() const;
    int getDefaultPort() const;
    QString getDefaultAddress() const;
    bool sameAs(QSharedPointer<NCAVhost> other) const;
    bool sameNameAs(QSharedPointer<NCAVhost> other) const;
    static bool CompareBindingsFunc(const Binding& a, const Binding& b);
    void sortBindings();
    static bool SortFunctor(QSharedPointer<NCAVhost> a, QSharedPointer<NCAVhost> b);
    static bool SortFunctorByName(QSharedPointer<NCAVhost> a, QSharedPointer<NCAVhost> b);

    // --- The product's own hosts ------------------------------------------------------
    bool isKovoInternalVhost() const;
    static void setKovoServerPorts(const std::set<int>& ports);

    // --- Changing the record ----------------------------------------------------------
    void setDocumentRoot(const QString& path);
    void setRealDocumentRoot(const QString& path);
    void setOrigDocumentRoot(const QString& path);
    void setTextFromFile(const QString& path);
    void copy(QSharedPointer<NCAVhost> other);
    /// A new record with every field of this one but the file deleter, its
    /// times those of a record made now (as a parse now would make it).
    QSharedPointer<NCAVhost> freshCopy() const;

    // --- Text forms -------------------------------------------------------------------
    void print(KDebug::debug_level_t level) const;
    QString toString(bool shortForm) const;

    // --- Writers ----------------------------------------------------------------------
    virtual void insertNew(KDbConnectionPtr conn);
    virtual void insertOrReplace(KDbConnectionPtr conn);
    virtual void insertOrIgnore(KDbConnectionPtr conn);
    virtual void insertOrReplaceBindings(KDbConnectionPtr conn);
    virtual void update(KDbConnectionPtr conn);
    virtual void updateId(KDbConnectionPtr conn, long long newId);
    virtual void loadBindings(KDbConnectionPtr conn);
    virtual void loadBindings(const QSqlDatabase& db);
    void updateOwner(KDbConnectionPtr conn);
    void updateOrigDocRoot(KDbConnectionPtr conn);
    void updateRealDocRoot(KDbConnectionPtr conn);

    // --- Readers and finders ----------------------------------------------------------
    static QSharedPointer<NCAVhost> loadByName(KDbConnectionPtr conn, const QString& name, KDebug::StreamId log);
    static QSharedPointer<NCAVhost> loadByNameAndPort(KDbConnectionPtr conn, const QString& name, int port,
                                                      KDebug::StreamId log);
    static List loadAll(const QSqlDatabase& db, KDebug::StreamId log);
    static List loadAll(KDbConnectionPtr conn, KDebug::StreamId log);
    static List loadByIds(KDbConnectionPtr conn, const QList<long long>& ids, KDebug::StreamId log);
    static QSharedPointer<NCAVhost> loadById(KDbConnectionPtr conn, long long id, KDebug::StreamId log);
    static List loadMissingForNodeId(KDbConnectionPtr conn, int nodeId, KDebug::StreamId log);
    static List loadAllWithStatus(KDbConnectionPtr conn, int nodeId, KDebug::StreamId log);
    static bool isEmpty(KDbConnectionPtr conn, KDebug::StreamId log);
    static int getVhostIdByNameAndPort(KDbConnectionPtr conn, const QString& name, int port, KDebug::StreamId log);
    static int getVhostIdByUniqueName(KDbConnectionPtr conn, const QString& uniqueName, KDebug::StreamId log);

    // --- Files of product-created and managed hosts ------------------------------------
    /// Fills the template, lays out the host's folders, writes its file into
    /// the sites directory and reads it back; the record is not stored.
    static QSharedPointer<NCAVhost> createFiles(const KovoServerInfo* info, KDbConnectionPtr conn,
                                                const CreateData& data, KDebug::StreamId log, unsigned flags);
    /// The record removes its CONFIG_FILE when it is destroyed.
    void setTemporary();
    /// Removes CONFIG_FILE now.
    void deleteFiles();
    QString defaultDocumentRoot(const KovoServerInfo& info) const;
    /// Whether the file of a product-created host differs from TEXT in a
    /// non-blank line; `difference` then holds the whole edit script.
    bool isFileChanged(QString& difference) const;
    /// The include file that puts a user's host under the product's management.
    QString managedIncludeFile(const KovoServerInfo& info) const;
    /// The folder of the alias files that a managed host includes.
    QString managedIncludeDirectory(const KovoServerInfo& info) const;
    void changeToManaged(KDbConnectionPtr conn, const KovoServerInfo& info, bool storeOwner);
    void changeToUnManaged(KDbConnectionPtr conn, const KovoServerInfo& info, bool storeOwner);
    /// Parses TEXT under the given flags; throws what the parser throws.
    void checkBeforeRedeploy(const KovoServerInfo& info, const QString& baseDir, unsigned long parseFlags) const;
    /// Writes a product-created host out on this node and marks it pending restart.
    void redeploy(KDbConnectionPtr conn, int nodeId, const KovoServerInfo& info);
    void deleteFilesAndFolders(const QString& guardDir, const QString& confDir);
    /// Removes `folder` and, up to `levels` in all, its emptied parents, never
    /// outside `guardDir`; never throws.
    void doRemoveFolder(const QString& folder, int levels, const QString& guardDir) const;
    /// A host name (or "*") that is safe in a path and in configuration text.
    static bool isSafeHostName(const QString& name);

    // --- Deleters and lists in the log ------------------------------------------------
    static void deleteById(KDbConnectionPtr conn, long long id, KDebug::StreamId log);
    static void deleteAll(KDbConnectionPtr conn, KDebug::StreamId log);
    static void deleteObsoleteVhostsBindings(KDbConnectionPtr conn, KDebug::StreamId log);
    static void printVhosts(const List& vhosts, KDebug::StreamId log);
    static void printVhostsDBG1(const List& vhosts, KDebug::StreamId log);

    // --- Validation by the web server's configuration test ----------------------------
    /// Runs the web server's own configuration test and judges what it prints:
    /// RC_INVALID, RC_VALID or RC_NO_VERDICT, with the reason in `errorText`.
    static VALID_RC isValid(ERROR_REPORTING_LEVEL level, const KovoServerInfo& info, const QString& apacheCtl,
                            QString& errorText, KDebug::StreamId log);
    VALID_RC isValid(ERROR_REPORTING_LEVEL level, const KovoServerInfo& info, const QString& apacheCtl,
                     QString& errorText) const;
    /// Where the nginx program is looked for ("/usr/sbin/nginx"); tests point
    /// it at a wrapper that keeps the test on its own configuration.
    static void setNginxProgram(const QString& path);

    // --- Fields -----------------------------------------------------------------------
    KDebug::StreamId log;
    int ID;
    QString NAME;
    QString TEXT;
    QString DOCUMENT_ROOT;
    qint64 CREATED_AT;
    qint64 LAST_UPDATED;
    int OWNER;
    QString CONFIG_FILE;
    int IS_SSL;
    std::unique_ptr<NCAFileDeleter> fileDeleter;
    bool IS_DEFAULT;
    int local_id;
    QString TEMPLATE;
    QString differenceText;
    QString CRT_FILE;
    QString CRT_KEY_FILE;
    QString CRT_CHAIN_FILE;
    QString SSL_APP_NAME;
    QString APPLICATION_POOL;
    Bindings bindings;
    eType VHOST_TYPE;
    QString REAL_DOCUMENT_ROOT;
    QString ORIG_DOCUMENT_ROOT;

private:
    NCAVhost(const NCAVhost&) = delete;
    NCAVhost& operator=(const NCAVhost&) = delete;

    void bindRowValues(KSafeSqlQuery& query, const QString& uniqueName) const;
    void afterInsert(KDbConnectionPtr conn, const QVariant& lastInsertId);
    typedef QList<QPair<QString, QVariant>> ExtraValues;
    /// "<verb> into NCA_VHOSTS" with the row's columns and the extra ones, then the bindings.
    void insertRow(KDbConnectionPtr conn, const QString& verb, const ExtraValues& extra);
    static List readRows(KSafeSqlQuery& query, const QSqlDatabase& db, KDebug::StreamId log, bool withLocalId);

    static std::set<int> kovoPorts;
};

/// The path with symbolic links of its last component followed, without a
/// trailing separator.
QString expandSymlink(const QString& path);

#endif // NCAVHOST_H
