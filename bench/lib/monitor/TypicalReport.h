#ifndef BENCH_TYPICALREPORT_H
#define BENCH_TYPICALREPORT_H

#include "KMEventsReport.h"

#include <QtCore/QByteArray>

// The report a typical watched request sends: three events with ten frames
// of backtrace each, serialized as a worker sends it.
inline QByteArray typicalReport()
{
    KMEventsReport report(0, 0);
    report.getRequest().setRequestData("/var/www/index.php", "srv", "example.com", "/shop/cart?id=12", true, true);
    for (int i = 0; i < 3; ++i) {
        KMEvent& e = report.newEvent();
        e.setEventType(KMonitorDefines::ET_KOVO_ERROR);
        e.setAttErrorString("Undefined index: user in /var/www/lib/Cart.php");
        e.setLocation("/var/www/lib/Cart.php", 120, "load", "Cart");
        for (int frame = 0; frame < 10; ++frame)
            e.addBacktrace("/var/www/lib/Cart.php", 100 + frame, "Cart", "cart", "load", false);
    }
    return report.serialize();
}

#endif // BENCH_TYPICALREPORT_H
