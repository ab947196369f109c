# What a node needs at its first start beside the tree: the web server's user
# and group in etc/KovoGlobalDirectives.ini, and on a single server the
# databases that several daemons read, whichever of them starts first (the
# node agent's nca.db, whose virtual hosts apd reads; statistics.db, which
# apd's statistics and taskd's insights share). Run by the install step after
# KovoInstallTree.cmake and KovoInstallPhp.cmake:
#   cmake -DKOVO_SOURCE_DIR=<checkout> -DKOVO_PREFIX=<install dir> [-DKOVO_HTTPD_USER=<user>] -P KovoInstallNode.cmake
# KOVO_HTTPD_USER, given or from the environment (`KOVO_HTTPD_USER=<user>
# cmake --install <build>`), names the web server's user; www-data, Debian's,
# when neither names one. What an operator set and the databases already
# there are left as they are.
if(NOT KOVO_PREFIX OR NOT KOVO_SOURCE_DIR)
    message(FATAL_ERROR "KOVO_PREFIX and KOVO_SOURCE_DIR must be set")
endif()
if(NOT KOVO_HTTPD_USER)
    set(KOVO_HTTPD_USER "$ENV{KOVO_HTTPD_USER}")
endif()
if(NOT KOVO_HTTPD_USER)
    set(KOVO_HTTPD_USER www-data)
endif()

# --- The web server's user and group -------------------------------------
set(_globals "${KOVO_PREFIX}/etc/KovoGlobalDirectives.ini")
file(STRINGS "${_globals}" _set REGEX "^[ \t]*kovo\\.httpd_(uid|gid)[ \t]*=")
if(NOT _set)
    execute_process(COMMAND id -u "${KOVO_HTTPD_USER}" OUTPUT_VARIABLE _uid RESULT_VARIABLE _uid_rc
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND id -g "${KOVO_HTTPD_USER}" OUTPUT_VARIABLE _gid RESULT_VARIABLE _gid_rc
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_uid_rc EQUAL 0 AND _gid_rc EQUAL 0 AND _uid MATCHES "^[0-9]+$" AND _gid MATCHES "^[0-9]+$")
        file(APPEND "${_globals}"
            "\n; The web server's user and group (${KOVO_HTTPD_USER}), as the install step found them.\n"
            "kovo.httpd_uid=${_uid}\nkovo.httpd_gid=${_gid}\n")
        message(STATUS "The web server's user: ${KOVO_HTTPD_USER} (uid ${_uid}, gid ${_gid})")
        # The directories the workers write to (their logs, semaphore key
        # files, dumps and statistics files) are shared with the web server's
        # group; sticky, so that no one removes what another made. Only root
        # can give them to another group.
        execute_process(COMMAND id -u OUTPUT_VARIABLE _self OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(_self STREQUAL "0")
            set(_shared)
            foreach(_dir tmp tmp/stats var/log var/calltrace var/url_scope)
                list(APPEND _shared "${KOVO_PREFIX}/${_dir}")
            endforeach()
            execute_process(COMMAND chgrp "${_gid}" ${_shared} COMMAND_ERROR_IS_FATAL ANY)
            execute_process(COMMAND chmod 1770 ${_shared} COMMAND_ERROR_IS_FATAL ANY)
        endif()
    else()
        message(WARNING "There is no user ${KOVO_HTTPD_USER} on this machine: set kovo.httpd_uid and "
            "kovo.httpd_gid in ${_globals} to the web server's user and group (or install again with "
            "KOVO_HTTPD_USER=<user> cmake --install <build>)")
    endif()
endif()

# --- The shared databases of a single server -----------------------------
file(STRINGS "${KOVO_PREFIX}/etc/kovo_database.ini" _type REGEX "^[ \t]*kovo\\.database\\.type[ \t]*=")
if(_type AND NOT _type MATCHES "=[ \t\"]*[Ss][Qq][Ll][Ii][Tt][Ee]")
    return()
endif()
find_program(_sqlite3 NAMES sqlite3 NO_CACHE)
if(NOT _sqlite3)
    message(FATAL_ERROR "sqlite3 is needed to create the databases under ${KOVO_PREFIX}/var/db")
endif()
# The same scripts the daemons run, into a temporary file that takes the final
# name only when every script ran (owner and group only, as the daemons make
# them); a file already there is kept, unless it is empty (a reader's open
# made it before any daemon could fill it).
function(_kovo_create_database name)
    set(_db "${KOVO_PREFIX}/var/db/${name}")
    if(EXISTS "${_db}")
        file(SIZE "${_db}" _size)
        if(_size GREATER 0)
            return()
        endif()
    endif()
    set(_tmp "${_db}.install")
    file(REMOVE "${_tmp}")
    foreach(_script IN LISTS ARGN)
        execute_process(COMMAND "${_sqlite3}" -bail "${_tmp}"
            INPUT_FILE "${KOVO_SOURCE_DIR}/dist/share/${_script}"
            RESULT_VARIABLE _rc ERROR_VARIABLE _error)
        if(NOT _rc EQUAL 0)
            file(REMOVE "${_tmp}")
            message(FATAL_ERROR "cannot create ${_db} (${_script}): ${_error}")
        endif()
    endforeach()
    file(CHMOD "${_tmp}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE)
    file(RENAME "${_tmp}" "${_db}")
endfunction()
_kovo_create_database(nca.db nca_sqlite_create_schema.sql create_pagecache_rules_db.sql
    create_monitor_rules_db.sql create_monitor_rules_fixtures.sql sqlite_create_message_center_db.sql)
_kovo_create_database(statistics.db statistics_sqlite_create_database.sql stats_sqlite_fixtures.sql)
