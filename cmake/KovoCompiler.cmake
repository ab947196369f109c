# Compiler settings shared by every target.
find_program(KOVO_CCACHE ccache)
if(KOVO_CCACHE)
    # Precompiled headers need these sloppiness settings to be cacheable.
    set(_kovo_launcher ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${KOVO_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${_kovo_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_kovo_launcher})
endif()

add_compile_options(-Wall -Wextra -fno-strict-aliasing)
add_compile_definitions(QT_NO_KEYWORDS QT_DEPRECATED_WARNINGS)
# Link-time speed: gold/lld are not guaranteed; keep the default linker.
