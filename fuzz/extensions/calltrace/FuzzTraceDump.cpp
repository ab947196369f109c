// Trace dump files as the tracer's functions and the dump printer open them:
// the file is checked and mapped, then turned into its AMF3 document and
// summary, its trace database and its text listing. A damaged dump is
// refused by each of them; none may read outside the file.
#include "CalltraceLog.h"
#include "KCTAmfSummary.h"
#include "KCTAmfTree.h"
#include "KCTDumpFile.h"
#include "KCTDumpSqlite.h"
#include "TrxPrinter.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace
{
QTemporaryDir* dir = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    TRACE_LOG = KDebug::DEVNULL;
    // Removed when the program ends.
    static QTemporaryDir scratch;
    dir = &scratch;
    return dir->isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray path = QFile::encodeName(dir->filePath(QStringLiteral("kct-dump")));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        std::abort();
    if (size && ::write(fd, data, size) != ssize_t(size))
        std::abort();
    kovo_monitor_dump_header header;
    const unsigned char* area = trx_read_file(fd, &header, 0);
    ::close(fd);
    if (!area)
        return 0;

    smart_str amf = {nullptr, 0};
    trx_dump_amf_tree(&amf, area, &header);
    trx_dump_amf_inspect(&amf, area, &header, "2026-01-01 00:00:00", "id");
    smart_str_free(&amf);

    if (char* db = KCTDumper_DumpSqlite(&header, area, path.constData())) {
        ::unlink(db);
        std::free(db);
    }

    // The printer marks origins in its own copy of the dump.
    const uint64_t length = header.len + header.additional_data_len;
    std::vector<unsigned char> copy(area, area + length);
    TrxPrinter::Settings settings;
    settings.locations = settings.origins = true;
    TrxPrinter listing(header, copy.data(), settings);
    listing.printListing(nullptr);
    TrxPrinter summary(header, copy.data(), settings);
    summary.printSummary(nullptr);

    trx_close_file(area);
    return 0;
}
