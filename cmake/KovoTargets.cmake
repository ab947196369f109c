# Helpers that give every component the same shape:
#   kovo_add_library(<name> SOURCES ... [DEPENDS ...])   one static library per component folder
#       named after its folder: the path below the group in CamelCase
#       (lib/monitor/database: MonitorDatabase); lib/common's folders and the
#       daemons' keep the prefix of their classes (KCore, APDConfig, NCACore)
#   kovo_add_library_part(<name> LIBRARY <lib> SOURCES ... [DEPENDS ...])  a folder built into <lib>
#   kovo_add_executable(<name> SOURCES ... [DEPENDS ...]) daemons and tools, installed into bin/
#   kovo_add_test(<name> SOURCES ... [DEPENDS ...] [LABELS ...] [FIXTURES ...] [PREFIX <text>]
#                 [PROCESSORS <n>] [RESOURCE_LOCK <name>])
#       PROCESSORS: the cores each of its tests keeps busy (several daemons at
#       work). It becomes a claim on the resource `cpus`, which the test
#       scripts give ctest as many slots as the machine has cores
#       (scripts/cpu-resources.sh), so that `ctest -j` above the core count,
#       meant for tests that mostly wait, does not overload the machine with
#       them. (ctest's own PROCESSORS would do the same, but a test that waits
#       for that many free places is passed over by every short one and ends
#       up running alone at the end.)
#       RESOURCE_LOCK: tests that must not run beside each other (whole nodes
#       whose agents, web servers and schema work compete for the same waits).
#   kovo_add_benchmark(<name> SOURCES ... [DEPENDS ...])

# Writes beside a target's compiled header the checksum ccache hashes in its
# place (see KovoCompiler.cmake): the headers it includes, the compiler, Qt and
# every flag and definition that reaches it, with `extra` for what else does.
function(_kovo_pch_checksum target extra)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" _config)
    get_directory_property(_options COMPILE_OPTIONS)
    get_directory_property(_definitions COMPILE_DEFINITIONS)
    get_target_property(_headers ${target} PRECOMPILE_HEADERS)
    string(MD5 _sum "${_headers}|${CMAKE_CXX_COMPILER_ID}|${CMAKE_CXX_COMPILER_VERSION}|\
${Qt5Core_VERSION}|${CMAKE_CXX_FLAGS}|${CMAKE_CXX_FLAGS_${_config}}|${_options}|${_definitions}|\
${CMAKE_CXX_STANDARD}|${CMAKE_POSITION_INDEPENDENT_CODE}|${extra}")
    foreach(_ext gch pch)
        file(WRITE ${CMAKE_BINARY_DIR}/CMakeFiles/${target}.dir/cmake_pch.hxx.${_ext}.sum "${_sum}\n")
    endforeach()
endfunction()

set(KOVO_PCH_HEADERS
    <QtCore/QString> <QtCore/QByteArray> <QtCore/QList> <QtCore/QMap>
    <QtCore/QHash> <QtCore/QVariant> <QtCore/QStringList> <QtCore/QSharedPointer>
    <QtCore/QDateTime> <QtCore/QFile> <QtCore/QDir> <QtCore/QFileInfo>
    <QtCore/QDataStream> <QtCore/QTextStream>
    <string> <vector> <map> <memory> <exception>)

function(kovo_precompiled_headers)
    # One precompiled header for the whole tree; every target reuses it.
    file(WRITE ${CMAKE_BINARY_DIR}/kovo_pch_dummy.cpp "// precompiled header carrier\n")
    add_library(KovoPch OBJECT ${CMAKE_BINARY_DIR}/kovo_pch_dummy.cpp)
    target_link_libraries(KovoPch PUBLIC Qt5::Core)
    target_precompile_headers(KovoPch PRIVATE ${KOVO_PCH_HEADERS})
    _kovo_pch_checksum(KovoPch "")
endfunction()

# The tests' compiled header: built with the tests' own options (a compiled
# header serves only sources compiled as it was), with the test framework in it.
function(kovo_test_precompiled_headers)
    add_library(KovoTestPch OBJECT ${CMAKE_BINARY_DIR}/kovo_pch_dummy.cpp)
    target_link_libraries(KovoTestPch PUBLIC Qt5::Core GTest::gtest)
    target_compile_options(KovoTestPch PRIVATE ${KOVO_TEST_COMPILE_OPTIONS})
    target_precompile_headers(KovoTestPch PRIVATE ${KOVO_PCH_HEADERS} <gtest/gtest.h>)
    _kovo_pch_checksum(KovoTestPch "${KOVO_TEST_COMPILE_OPTIONS}|${GTest_VERSION}")
endfunction()

function(_kovo_use_pch target)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # clang refuses a compiled header built with another default
        # visibility: targets that hide their symbols (set after this call,
        # in the same folder) build without it.
        cmake_language(EVAL CODE "cmake_language(DEFER CALL _kovo_use_pch_unless_hidden [[${target}]])")
    else()
        target_precompile_headers(${target} REUSE_FROM KovoPch)
    endif()
endfunction()

function(_kovo_use_pch_unless_hidden target)
    get_target_property(_visibility ${target} CXX_VISIBILITY_PRESET)
    if(NOT _visibility STREQUAL "hidden")
        target_precompile_headers(${target} REUSE_FROM KovoPch)
    endif()
endfunction()

function(kovo_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC Qt5::Core ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
    _kovo_use_pch(${name})
endfunction()

# A component folder whose sources go into another folder's library, for folders
# that use each other and so cannot link in an order: `name` stays a target
# that links `library`, so dependents keep naming the component they use.
function(kovo_add_library_part name)
    cmake_parse_arguments(ARG "" "LIBRARY" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
    target_sources(${ARG_LIBRARY} PRIVATE ${ARG_SOURCES})
    target_include_directories(${ARG_LIBRARY} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${ARG_LIBRARY} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBRARY})
endfunction()

function(kovo_add_executable name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt5::Core ${ARG_DEPENDS})
    _kovo_use_pch(${name})
    install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

function(kovo_add_test name)
    cmake_parse_arguments(ARG "" "PREFIX;PROCESSORS;RESOURCE_LOCK" "SOURCES;DEPENDS;LABELS;FIXTURES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt5::Core KovoTestSupport KovoTestKeyDirectory ${ARG_DEPENDS}
        GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${name} PRIVATE ${KOVO_TEST_COMPILE_OPTIONS})
    target_precompile_headers(${name} REUSE_FROM KovoTestPch)
    # Paths the tests need are compiled into the test support library.
    set(_props TIMEOUT 600)
    if(ARG_FIXTURES)
        list(APPEND _props FIXTURES_REQUIRED "${ARG_FIXTURES}")
    endif()
    if(ARG_PROCESSORS)
        list(APPEND _props RESOURCE_GROUPS "cpus:${ARG_PROCESSORS}")
    endif()
    if(ARG_RESOURCE_LOCK)
        list(APPEND _props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    # Tests that keep several cores busy or take a lock are the long ones
    # (whole nodes at work), and those under a lock run one after another:
    # ctest starts them first, so that the short ones fill the time beside
    # them instead of leaving them to end the run alone. ctest orders by cost
    # only until a run has recorded its own times.
    if(ARG_PROCESSORS OR ARG_RESOURCE_LOCK)
        list(APPEND _props COST 1000)
    endif()
    # A prefix keeps apart the tests of one suite built twice (say, once per database).
    gtest_discover_tests(${name}
        TEST_PREFIX "${ARG_PREFIX}"
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES ${_props})
    if(ARG_LABELS)
        # Discovery passes its properties on as one flat list, which splits a
        # list of labels; the labels are set on the discovered tests afterwards.
        set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
        file(WRITE ${_labels_file}
            "if(${name}_TESTS)\n"
            "    set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
            "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
    endif()
endfunction()

function(kovo_add_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt5::Core ${ARG_DEPENDS} benchmark::benchmark)
    _kovo_use_pch(${name})
endfunction()
