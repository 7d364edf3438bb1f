; Uses the port carelessly: a 1,000-character line, a last line without a
; line end, then, after the exit, more text, another exit and a failed
; assertion, which must all be ignored.

        .include "qelp_testport.inc"
        .export _main
        .forceimport __STARTUP__        ; link cc65's start-up code

LONG_LINE = 1000                        ; low byte must not be 0

_main:  ldx #<LONG_LINE                 ; X counts within a page,
        ldy #(>LONG_LINE) + 1           ; Y the pages
@long:  lda #'x' | $80
        qelp_log_a
        dex
        bne @long
        dey
        bne @long
        qelp_log_char $8D               ; CR, high bit set
        qelp_log_str "NO LINE END"
        lda #9
        sta QELP_TESTPORT_EXIT

        qelp_log_line "WRITTEN AFTER THE EXIT"
        lda #0
        sta QELP_TESTPORT_EXIT
        qelp_assert_a                   ; A = 0: a failed assertion
        qelp_exit 3
