# Lays out the directories and configuration files of an installation.
# Used by the install step and by the tests, which make a fresh tree per test:
#   cmake -DKOVO_SOURCE_DIR=<checkout> -DKOVO_PREFIX=<install dir> -P KovoInstallTree.cmake
if(NOT KOVO_PREFIX OR NOT KOVO_SOURCE_DIR)
    message(FATAL_ERROR "KOVO_PREFIX and KOVO_SOURCE_DIR must be set")
endif()

# var/url_scope and tmp/stats are the data directories the installed
# url_scope.ini and statistics.ini name: the workers write their per-URL and
# statistics files there, and the deployment daemon reads them.
foreach(dir etc etc/conf.d etc/sites.d var/db var/log var/apps var/calltrace var/url_scope tmp tmp/stats share bin lib)
    file(MAKE_DIRECTORY "${KOVO_PREFIX}/${dir}")
endforeach()

# The control scripts' folder: the installation's own, which nobody else may
# write, with a folder of each user that runs them (the scripts make those).
file(MAKE_DIRECTORY "${KOVO_PREFIX}/var/control")
file(CHMOD "${KOVO_PREFIX}/var/control" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(KOVO_INSTALL_DIR "${KOVO_PREFIX}")
file(GLOB_RECURSE _files RELATIVE "${KOVO_SOURCE_DIR}/dist" "${KOVO_SOURCE_DIR}/dist/*")
foreach(rel ${_files})
    set(src "${KOVO_SOURCE_DIR}/dist/${rel}")
    # A folder's README describes the checkout, not the installation.
    if(rel MATCHES "(^|/)README\\.md$")
        continue()
    endif()
    if(rel MATCHES "\\.in$")
        string(REGEX REPLACE "\\.in$" "" out "${rel}")
        # An operator's edited configuration is never overwritten.
        if(NOT EXISTS "${KOVO_PREFIX}/${out}")
            configure_file("${src}" "${KOVO_PREFIX}/${out}" @ONLY)
        endif()
    elseif(rel STREQUAL "etc/kovo_database.ini")
        # It holds the database password: owner and group only, also when
        # an earlier install left it readable by everyone.
        if(NOT EXISTS "${KOVO_PREFIX}/${rel}")
            configure_file("${src}" "${KOVO_PREFIX}/${rel}" COPYONLY
                FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
        else()
            file(CHMOD "${KOVO_PREFIX}/${rel}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
        endif()
    elseif(rel MATCHES "^etc/")
        if(NOT EXISTS "${KOVO_PREFIX}/${rel}")
            configure_file("${src}" "${KOVO_PREFIX}/${rel}" COPYONLY)
        endif()
    else()
        configure_file("${src}" "${KOVO_PREFIX}/${rel}" COPYONLY)
    endif()
endforeach()

# The session daemon's handshake secret, made once per installation: 128
# random bits, readable by the owner and the web server's group only (the
# file is made private before the secret goes in).
set(_sessd_secret "${KOVO_PREFIX}/etc/sessd.secret")
if(NOT EXISTS "${_sessd_secret}")
    file(READ /dev/urandom _sessd_bits LIMIT 16 HEX)
    file(TOUCH "${_sessd_secret}")
    file(CHMOD "${_sessd_secret}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
    file(APPEND "${_sessd_secret}" "${_sessd_bits}\n")
endif()

# The page cache's rules schema lies beside the rules file, where the workers
# look for it; it is the installation's own, so an install replaces it.
configure_file("${KOVO_SOURCE_DIR}/dist/share/pagecache_rules_schema.xsd"
    "${KOVO_PREFIX}/etc/pagecache_rules_schema.xsd" COPYONLY)

# The page cache's purge database, which its store only opens: made once from
# its script, writable by its group (the workers share it).
set(_purge_db "${KOVO_PREFIX}/var/db/pagecache_purge.db")
if(NOT EXISTS "${_purge_db}")
    find_program(_sqlite3 NAMES sqlite3 NO_CACHE)
    if(NOT _sqlite3)
        message(FATAL_ERROR "sqlite3 is needed to create ${_purge_db}")
    endif()
    execute_process(COMMAND "${_sqlite3}" "${_purge_db}"
        INPUT_FILE "${KOVO_SOURCE_DIR}/dist/share/pagecache_purge_sqlite_create_database.sql"
        RESULT_VARIABLE _purge_rc ERROR_VARIABLE _purge_error)
    if(NOT _purge_rc EQUAL 0)
        file(REMOVE "${_purge_db}")
        message(FATAL_ERROR "cannot create ${_purge_db}: ${_purge_error}")
    endif()
    file(CHMOD "${_purge_db}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE)
endif()
