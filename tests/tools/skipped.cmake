# A check skipped with its reason (REASON). One skipped for want of test
# material (MATERIAL: the folder looked in) is also recorded where `make
# test` collects such tests (tests/support/TestOutcomeLog.h).
message("skipped: ${REASON}")
if(MATERIAL AND DEFINED ENV{QELP_TEST_OUTCOMES})
  file(APPEND "$ENV{QELP_TEST_OUTCOMES}/ctest-${NAME}" "material\t${NAME}\t${MATERIAL}\n")
endif()
