#ifndef SAMPLEDUMP_H
#define SAMPLEDUMP_H

#include "DumpWriter.h"

/// One traced request with a record of most kinds, as the tracer writes it:
///
///   startup                      /shop?id=1, url /shop, host shop.example
///     main("x" args)             user function of /app/index.php:2
///       include /app/lib.php
///       Cart::add(3, 1.5)        method with $this, returns true
///       write "hello"
///       header (replace)
///       error 8
///       user event 1
///     returns "ok"
///     exit
///   shutdown
inline DumpWriter sampleDump()
{
    using namespace KCTDump;
    using Ptr = DumpWriter::Ptr;
    DumpWriter w;
    const Ptr index = w.text("/app/index.php");
    const Ptr cart = w.classEntry("Cart");
    const Ptr start = w.rec(TIME_STARTUP)
                          .ts(1, 0)
                          .mem(1000)
                          .ptr(w.text("/shop?id=1"))
                          .ptr(w.text("/shop"))
                          .ptr(w.text("shop.example"))
                          .end();
    const Ptr main = w.rec(TIME_FUNCTION_CALL)
                         .ts(1, 100)
                         .mem(1100)
                         .ptr(w.function("main", Ptr(), "/app/index.php", 2))
                         .loc(index, 1)
                         .i32(2)
                         .integer(1)
                         .str("x")
                         .end();
    const Ptr inc = w.rec(TIME_INCLUDE_CALL).ts(1, 200).mem(1200).loc(index, 5).ptr(w.text("/app/lib.php")).end();
    w.rec(TIME_INCLUDE_RETURN).ts(1, 300).mem(1300).ptr(inc).end();
    const Ptr add = w.rec(TIME_METHOD_CALL)
                        .ts(1, 400)
                        .mem(1300)
                        .ptr(w.function("add", cart, "/app/lib.php", 20))
                        .loc(index, 7)
                        .object(cart, 2)
                        .i32(2)
                        .integer(3)
                        .dbl(1.5)
                        .end();
    w.rec(TIME_FUNCTION_RETURN).ts(1, 600).mem(1250).ptr(add).boolean(true).end();
    const Ptr write = w.rec(TIME_SAPI_WRITE_START).ts(1, 650).loc(index, 9).i32(5).bytes("hello").end();
    w.rec(TIME_SAPI_WRITE_END).ts(1, 660).ptr(write).end();
    w.rec(TIME_SAPI_HEADER).ts(1, 670).u8(1).bytes("Content-Type: text/html").end();
    w.rec(TIME_SCRIPT_ERROR).ts(1, 680).mem(1400).loc(index, 12).i32(8).bytes(QByteArray("Undefined variable: x\0", 22)).end();
    w.rec(TIME_USER_EVENT).ts(1, 690).mem(1400).ptr(w.text("slow")).i32(1).end();
    w.rec(TIME_FUNCTION_RETURN).ts(1, 900).mem(1500).ptr(main).str("ok").end();
    const Ptr exit = w.rec(TIME_SCRIPT_EXIT).ts(1, 950).mem(1500).end();
    w.rec(TIME_SHUTDOWN).ts(2, 0).mem(1200).ptr(start).end();
    w.setExitRecord(exit);
    return w;
}

#endif // SAMPLEDUMP_H
