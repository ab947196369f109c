#ifndef KOVO_ENGINE_H
#define KOVO_ENGINE_H

/* The whole engine interface for extensions. */

#include "kovo_types.h"
#include "kovo_alloc.h"
#include "kovo_string.h"
#include "kovo_hash.h"
#include "kovo_value.h"
#include "kovo_object.h"
#include "kovo_errors.h"
#include "kovo_modules.h"
#include "kovo_extensions.h"
#include "kovo_ini.h"
#include "kovo_execute.h"
#include "kovo_sapi.h"
#include "kovo_var.h"
#include "kovo_session.h"
#include "kovo_host.h"

#endif /* KOVO_ENGINE_H */
