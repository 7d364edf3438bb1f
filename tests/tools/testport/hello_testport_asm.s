; A guest program for the test port: one line, one assertion, status 0.

        .include "qelp_testport.inc"
        .export _main
        .forceimport __STARTUP__        ; link cc65's start-up code

_main:  qelp_log_line "HELLO FROM THE TEST PORT"
        lda #5
        cmp #5
        qelp_assert_eq
        qelp_exit 0
