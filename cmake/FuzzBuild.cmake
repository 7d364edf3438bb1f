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
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer
                    -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage-ignore.txt)
add_link_options(-fsanitize=address,undefined)
