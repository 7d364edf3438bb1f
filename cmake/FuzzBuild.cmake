# Settings of a build with the fuzz targets (-DQELP_FUZZ=ON). The targets
# need clang's libFuzzer and run under AddressSanitizer and
# UndefinedBehaviorSanitizer, so that a finding aborts and the fuzzer keeps
# the input; those are the sanitizers the build then checks its tests with.
# The product's libraries and the targets carry libFuzzer's coverage
# instrumentation (QELP_COVERAGE_OPTIONS); the tests and tools do not need it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QELP_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
endif()
if(NOT QELP_SANITIZE)
  set(QELP_SANITIZE "address,undefined" CACHE STRING "Sanitizers to build with (address,undefined or thread)" FORCE)
elseif(NOT QELP_SANITIZE MATCHES "address")
  message(FATAL_ERROR "QELP_FUZZ runs its targets under AddressSanitizer: QELP_SANITIZE must hold address")
endif()
# Neither the compilers nor ccache track the ignore list's contents, so the
# flags name a copy of it called by its hash: an edit changes the flags and
# recompiles what it instruments. (A define would not do: ccache leaves
# defines out of its hash when they change nothing in the preprocessed
# source, and served objects instrumented by the old list.)
set(_qelp_coverage_ignore ${PROJECT_SOURCE_DIR}/fuzz/coverage-ignore.txt)
file(SHA1 ${_qelp_coverage_ignore} _qelp_coverage_ignore_hash)
set(_qelp_coverage_ignore_copy ${CMAKE_BINARY_DIR}/coverage-ignore-${_qelp_coverage_ignore_hash}.txt)
configure_file(${_qelp_coverage_ignore} ${_qelp_coverage_ignore_copy} COPYONLY)
set(QELP_COVERAGE_OPTIONS -fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=${_qelp_coverage_ignore_copy})
