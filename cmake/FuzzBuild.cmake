# Compiler settings of the fuzz build (-DQELP_FUZZ=ON). Every library is
# instrumented for libFuzzer's coverage feedback and checked by AddressSanitizer
# and UndefinedBehaviorSanitizer; a sanitizer finding aborts, so the fuzzer
# keeps the input. The targets add the libFuzzer runtime when they link
# (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QELP_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
endif()
if(QELP_SANITIZE)
  message(FATAL_ERROR "QELP_FUZZ brings its own sanitizers; leave QELP_SANITIZE empty")
endif()
# Line tables are all a finding's stack trace needs.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1")
set(_qelp_coverage_ignore ${PROJECT_SOURCE_DIR}/fuzz/coverage-ignore.txt)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer -fsanitize-coverage-ignorelist=${_qelp_coverage_ignore})
# The compilers do not track the ignore list: its hash in the flags makes an
# edit recompile everything.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qelp_coverage_ignore})
file(SHA1 ${_qelp_coverage_ignore} _qelp_coverage_ignore_hash)
add_compile_definitions(QELP_COVERAGE_IGNORE=${_qelp_coverage_ignore_hash})
add_link_options(-fsanitize=address,undefined)
