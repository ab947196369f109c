#include "KCTDumperBase.h"

KCTDumperBase::KCTDumperBase() = default;

KCTDumperBase::~KCTDumperBase() = default;
