# Sanitizer and fuzzing builds, each in a build directory of its own.
#
#   YUESHENG_SANITIZE=ON  everything (program, libraries, tests) with AddressSanitizer and
#                         UndefinedBehaviorSanitizer, gcc or clang; undefined behaviour
#                         aborts like a memory error, so a test that hits it fails.
#   YUESHENG_FUZZ=ON      clang only: core, the service library and the libFuzzer targets
#                         in fuzz/, with the same sanitizers and coverage for libFuzzer.
#                         Needs no Qt.
option(YUESHENG_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(YUESHENG_FUZZ "Build only core, the service library and the fuzz targets (clang)" OFF)

if(YUESHENG_SANITIZE OR YUESHENG_FUZZ)
    set(yuesheng_sanitizers -fsanitize=address,undefined)
    # No vptr check: it reads the object through a pipe, and so reports every object as
    # invalid once the process has no descriptor left, which the tests of a full
    # descriptor table bring about on purpose.
    add_compile_options(${yuesheng_sanitizers} -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined -fno-sanitize=vptr)
    add_link_options(${yuesheng_sanitizers})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # gcc's flow analysis under -fsanitize=address warns falsely in libstdc++'s <regex>.
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
endif()

if(YUESHENG_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "YUESHENG_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
    endif()
    # Coverage for libFuzzer in every library; the fuzz targets link -fsanitize=fuzzer.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(YUESHENG_SANITIZE)
    # Every target that links the platform layer hosts Qt WebEngine: it gets the ASan
    # defaults that Chromium's own code needs. Run once all targets exist.
    add_library(yuesheng_webengine_asan INTERFACE)
    target_sources(yuesheng_webengine_asan INTERFACE
        ${CMAKE_CURRENT_LIST_DIR}/../tests/sanitizers/webengine_asan_defaults.cpp)
    function(yuesheng_link_webengine_asan)
        if(TARGET yuesheng_platform)
            target_link_libraries(yuesheng_platform INTERFACE yuesheng_webengine_asan)
        endif()
    endfunction()
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL yuesheng_link_webengine_asan)
endif()
