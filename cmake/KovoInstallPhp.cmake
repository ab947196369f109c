# Lays out the machine's PHP command line as the installation's PHP, where
# the node agent looks for it: php/<major.minor>/bin/php (a link to the
# program), php/<version>/etc/php.ini (a copy of the command line's own, when
# it has one) with etc/conf.d beside it, php/<version>/share/
# kovo_extensions_map.json (the extension map the blueprint starts from) and
# the link php/active. Run by the install step after KovoInstallTree.cmake:
#   cmake -DKOVO_SOURCE_DIR=<checkout> -DKOVO_PREFIX=<install dir> -P KovoInstallPhp.cmake
# An installation whose active PHP is already chosen is left as it is, and so
# is every file an operator laid out; without PHP on the machine nothing happens.
if(NOT KOVO_PREFIX OR NOT KOVO_SOURCE_DIR)
    message(FATAL_ERROR "KOVO_PREFIX and KOVO_SOURCE_DIR must be set")
endif()
if(IS_SYMLINK "${KOVO_PREFIX}/php/active" OR EXISTS "${KOVO_PREFIX}/php/active")
    return()
endif()

find_program(_php NAMES php NO_CACHE)
if(NOT _php)
    message(STATUS "No PHP command line on this machine: the installation's PHP is not laid out")
    return()
endif()
execute_process(COMMAND "${_php}" -r "echo PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION, \"\\n\", php_ini_loaded_file();"
    OUTPUT_VARIABLE _answer RESULT_VARIABLE _rc ERROR_QUIET)
string(REPLACE "\n" ";" _answer "${_answer}")
list(GET _answer 0 _version)
if(NOT _rc EQUAL 0 OR NOT _version MATCHES "^[0-9]+\\.[0-9]+$")
    message(STATUS "${_php} did not tell its version: the installation's PHP is not laid out")
    return()
endif()
set(_ini "")
list(LENGTH _answer _parts)
if(_parts GREATER 1)
    list(GET _answer 1 _ini)
endif()
# The versioned program stays that version when the machine's default changes.
find_program(_versioned NAMES "php${_version}" NO_CACHE)
if(_versioned)
    set(_php "${_versioned}")
endif()

set(_dir "${KOVO_PREFIX}/php/${_version}")
file(MAKE_DIRECTORY "${_dir}/bin" "${_dir}/etc/conf.d" "${_dir}/share")
if(NOT IS_SYMLINK "${_dir}/bin/php" AND NOT EXISTS "${_dir}/bin/php")
    file(CREATE_LINK "${_php}" "${_dir}/bin/php" SYMBOLIC)
endif()
if(_ini AND EXISTS "${_ini}" AND NOT EXISTS "${_dir}/etc/php.ini")
    configure_file("${_ini}" "${_dir}/etc/php.ini" COPYONLY)
endif()
if(NOT EXISTS "${_dir}/share/kovo_extensions_map.json")
    configure_file("${KOVO_SOURCE_DIR}/scripts/php/kovo_extensions_map.json"
        "${_dir}/share/kovo_extensions_map.json" COPYONLY)
endif()
# Relative, so that the link holds wherever the tree is unpacked.
file(CREATE_LINK "${_version}" "${KOVO_PREFIX}/php/active" SYMBOLIC)
message(STATUS "The installation's PHP: ${_php} (PHP ${_version})")
