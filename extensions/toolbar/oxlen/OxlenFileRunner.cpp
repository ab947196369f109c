#include "OxlenFileRunner.h"

#include "KReqbar.h"
#include "kovo_engine.h"

bool OxlenFileRunner::isDisabled(const QString& path, KDebug::StreamId log)
{
    if (!KReqbar::instance()->_disabledPlugins.contains(path))
        return false;
    KLOG(log, KDebug::KDBG2) << "Skipping black list file:" << path;
    return true;
}

OxlenFileRunner::Result OxlenFileRunner::run(const QString& path, int compileType, KDebug::StreamId log)
{
    const QByteArray name = path.toLocal8Bit();
    // volatile: read after a bailout's long jump.
    volatile Result result = NoCode;
    kovo_try
    {
        kovo_file_handle handle;
        kovo_stream_init_filename(&handle, name.constData());
        handle.free_filename = 0;
        handle.opened_path = nullptr;
        if (!kovo_hash_str_add_empty_element(&EG(included_files), name.constData(), size_t(name.size()))) {
            kovo_file_handle_dtor(&handle);
            result = AlreadyIncluded;
        } else {
            kovo_op_array* opArray = kovo_compile_file(&handle, compileType);
            if (!opArray)
                kovo_hash_str_del(&EG(included_files), name.constData(), size_t(name.size()));
            kovo_file_handle_dtor(&handle);
            if (opArray) {
                kval rv;
                KVAL_UNDEF(&rv);
                kovo_execute(opArray, &rv);
                kovo_destroy_op_array(opArray);
                if (!KV_IS_UNDEF(&rv))
                    kovo_val_release(&rv);
                result = Ran;
            }
        }
    }
    kovo_catch
    {
        KLOG(log, KDebug::KNOTICE) << "Failed to compile:" << path;
        KLOG(log, KDebug::KNOTICE) << "This file will no longer be compiled (until next restart)";
        KReqbar::instance()->_disabledPlugins.insert(path);
        result = Failed;
    }
    kovo_end_try;
    return result;
}
