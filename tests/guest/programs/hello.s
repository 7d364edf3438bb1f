; The assembly side of the header: a line, an assertion of each kind and an
; exit with the status in A.

        .include "qelp_testport.inc"
        .export _main
        .forceimport __STARTUP__        ; link cc65's start-up code

_main:  qelp_log_line "HELLO FROM ASSEMBLY"
        lda #5
        cmp #5
        qelp_assert_eq
        cmp #6
        qelp_assert_ne
        lda #7
        qelp_exit_a
