#include "JqHttpJobWrapper.h"
#include "JqJobWrapper.h"

JqJobWrapper::~JqJobWrapper() = default;

JqHttpJobWrapper::~JqHttpJobWrapper() = default;
