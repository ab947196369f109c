# Compiler settings shared by every target.
find_program(KOVO_CCACHE ccache)
if(KOVO_CCACHE)
    # Precompiled headers need these sloppiness settings to be cacheable.
    # The compiled header embeds the path of the checkout, so ccache is told to
    # hash the checksum written beside it (kovo_precompiled_headers) instead:
    # with paths made relative to the checkout, a fresh clone elsewhere (as CI
    # makes) reuses what an earlier build of the same code compiled. Depend
    # mode takes the headers from the compiler's dependency file instead of
    # running the preprocessor once more for every source the cache does not
    # hold: with an empty cache, that made a build a seventh longer than one
    # without ccache.
    set(_kovo_launcher ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_PCH_EXTSUM=1 CCACHE_DEPEND=1
        CCACHE_MAXSIZE=20G ${KOVO_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${_kovo_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_kovo_launcher})
endif()

add_compile_options(-Wall -Wextra -fno-strict-aliasing)
add_compile_definitions(QT_NO_KEYWORDS QT_DEPRECATED_WARNINGS)
# Several hundred test programs each link the static libraries of what they
# test: gold (part of binutils, so wherever the default linker is) links one
# about three times as fast. KOVO_LINKER= keeps the compiler's default.
set(KOVO_LINKER gold CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(KOVO_LINKER)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=${KOVO_LINKER} KOVO_HAVE_LINKER_${KOVO_LINKER})
    if(KOVO_HAVE_LINKER_${KOVO_LINKER})
        add_link_options(-fuse-ld=${KOVO_LINKER})
    endif()
endif()
# A program or extension lists only the shared libraries it uses, in every
# build: a static library's link (the monitor database's MySQL client, say)
# must not reach every PHP worker. The compiler's own default says so only
# without the sanitizers.
add_link_options(-Wl,--as-needed)

# Sanitizer builds go to a build directory of their own (scripts/test-sanitizers.sh):
# KOVO_SANITIZE runs the whole suite under AddressSanitizer (leaks included)
# and UndefinedBehaviorSanitizer; KOVO_FUZZ (clang) also adds libFuzzer's
# coverage, so the targets under fuzz/ become fuzzers (scripts/fuzz.sh).
option(KOVO_SANITIZE "Build with -fsanitize=address,undefined" OFF)
option(KOVO_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)
if(KOVO_SANITIZE OR KOVO_FUZZ)
    # -Og and line tables only: the sanitizer build is made on every CI run,
    # and -Og compiles the products in about two thirds of the time -O1 takes
    # with both sanitizers, at much of -O1's speed.
    add_compile_options(-Og -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()
if(KOVO_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The tests' own sources (kovo_add_test): they drive the code under test, so
# what matters is how fast they compile, not how fast they run. They are made
# at -O0 (the products stay at -O2, or -Og with the sanitizers): a test file
# compiles in about two thirds of the time -O1 takes, and in half under
# AddressSanitizer. Sanitizer builds keep AddressSanitizer on them but leave
# UndefinedBehaviorSanitizer to the products, whose code it checks wherever a
# test calls it (it doubled a test file's compile time). Executables still
# link both runtimes. GCC checks the tests' memory accesses through calls
# into the runtime instead of inline code: the same checks, in a tenth less
# compile time.
if(KOVO_SANITIZE OR KOVO_FUZZ)
    set(KOVO_TEST_COMPILE_OPTIONS -O0 -fno-sanitize=undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        list(APPEND KOVO_TEST_COMPILE_OPTIONS --param=asan-instrumentation-with-call-threshold=0)
    endif()
else()
    set(KOVO_TEST_COMPILE_OPTIONS -O0)
endif()
