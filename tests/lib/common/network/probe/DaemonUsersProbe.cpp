// An engine extension that asks the daemon users' reader of the extension
// support library, built twice under two names (PROBE "a" and "b"), so that
// one process holds two copies of the reader beside the product's
// extensions: each copy answers what its own checks see.

#include "kovo_engine.h"
#include "kovo_extension_record.h"

#include "KDaemonPeer.h"
#include "KDaemonUsers.h"
#include "KDaemonUsersTesting.h"
#include "kovo_config.h"
#include "kovo_runtime.h"

#include <QtCore/QFile>

#include <chrono>
#include <stdio.h>
#include <thread>

#ifndef PROBE
#error "PROBE names the copy"
#endif

#define PROBE_FUNCTION(suffix) "daemon_users_probe_" PROBE "_" suffix
#define PROBE_FE(name, function) {name, kif_##function, nullptr, KOVO_ARG_INFO_COUNT(nullptr), 0},

namespace {

// [readings of the process's reader, whether `uid` is in `program`'s set
// (as a check asks it), the problem of the declaration taken].
KIF_FUNCTION(probe_state)
{
    kovo_long uid, program;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ll", &uid, &program) == KOVO_FAILURE) {
        return;
    }
    const bool inSet = KDaemonPeer::isDaemonUser(uid_t(uid), KDaemonPeer::Program(program));
    const QByteArray problem = KDaemonUsers::taken().problem.toUtf8();
    kovo_array_init(return_value);
    kovo_add_assoc_long(return_value, "readings", kovo_long(KDaemonUsersTesting::readings()));
    kovo_add_assoc_bool(return_value, "in_set", inSet);
    kovo_add_assoc_string(return_value, "problem", problem.constData());
}

// Whether `uid`'s being in `program`'s set became `expected` within
// `timeout` milliseconds, asked as a check asks it.
KIF_FUNCTION(probe_wait)
{
    kovo_long uid, program, timeout;
    kovo_bool expected = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "llbl", &uid, &program, &expected, &timeout) == KOVO_FAILURE) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        if (KDaemonPeer::isDaemonUser(uid_t(uid), KDaemonPeer::Program(program)) == bool(expected)) {
            RETURN_BOOL(1);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            RETURN_BOOL(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Replaces the file at `path` with `content`, as an editor saves it: a new
// file renamed over the old one.
KIF_FUNCTION(probe_replace)
{
    char *path, *content;
    size_t pathLength, contentLength;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ss", &path, &pathLength, &content, &contentLength)
        == KOVO_FAILURE) {
        return;
    }
    const QString target = QFile::decodeName(QByteArray(path, int(pathLength)));
    QFile file(target + QStringLiteral(".new"));
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                         && file.write(content, qint64(contentLength)) == qint64(contentLength);
    file.close();
    RETURN_BOOL(written && rename(QFile::encodeName(file.fileName()).constData(), path) == 0);
}

const kovo_function_entry probe_functions[] = {
    PROBE_FE(PROBE_FUNCTION("state"), probe_state)
    PROBE_FE(PROBE_FUNCTION("wait"), probe_wait)
    PROBE_FE(PROBE_FUNCTION("replace"), probe_replace)
    KOVO_FE_END
};

int probe_minit(int, int)
{
    // As every product extension: the global directives, and with them the
    // declaration of the daemons' users.
    return kovo_config_register_entries() == 0 ? KOVO_SUCCESS : KOVO_FAILURE;
}

kovo_module_entry probe_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    "Daemon Users Probe " PROBE,
    probe_functions,
    probe_minit,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "1.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)
};

int probe_startup(kovo_extension *)
{
    return kovo_startup_module(&probe_module);
}

} // namespace

extern "C" {

KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_71, KOVO_EXTENSION_BUILD_ID_71};

KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord("Daemon Users Probe " PROBE, "1.0", KOVO_EXTENSION_AUTHOR, probe_startup);

} // extern "C"
