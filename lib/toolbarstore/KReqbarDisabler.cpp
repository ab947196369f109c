#include "KReqbarDisabler.h"

#include "KReqbar.h"

KReqbarDisabler::KReqbarDisabler()
    : _disabled(false)
{
    KReqbar* store = KReqbar::instance();
    if (store->isCollecting()) {
        store->setCollectionEnabled(false, false);
        _disabled = true;
    }
}

KReqbarDisabler::~KReqbarDisabler()
{
    if (_disabled) {
        KReqbar::instance()->setCollectionEnabled(true, false);
    }
}
