#include "KPHPGlobalsKey.h"

KPHPGlobalsKey::KPHPGlobalsKey(const QByteArray& text)
{
    int at = 0;
    for (;;) {
        const int open = text.indexOf('[', at);
        if (open < 0)
            break;
        const int close = text.indexOf(']', open + 1);
        if (close < 0) {
            _arrayKey.append(text.mid(open + 1));
            break;
        }
        _arrayKey.append(text.mid(open + 1, close - open - 1));
        at = close + 1;
    }
}

KPHPGlobalsKey::~KPHPGlobalsKey() = default;
