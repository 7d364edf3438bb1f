; Runs under sim65, where the I/O page is plain memory: every macro of
; qelp_testport.inc must store the right value in the right register of the
; chosen slot and keep X and Y. Exits 0 when all hold, else the number of
; the failing check. Assembled with EXPECTED_SLOT set.

        .setcpu "6502"
        .include "qelp_testport.inc"

LOG    = $C080 + EXPECTED_SLOT * $10
ASSERT = LOG + 2

        .segment "EXEHDR"
        .byte "sim65", 2, 0, $F0
        .word $0200, start

check_number = $E0

; The byte at addr must equal value; X and Y must still be $11 and $22.
.macro expect addr, value
        .local ok, bad
        inc check_number
        cpx #$11
        bne bad
        cpy #$22
        bne bad
        lda addr
        cmp #value
        beq ok
bad:    jmp failed
ok:
.endmacro

        .code
start:  lda #$5A                 ; sim65 memory starts as $FF: mark the
        sta LOG + 1             ; exit register to see it stays untouched
        lda #0
        sta check_number
        ldx #$11
        ldy #$22

        qelp_log_char 'A'
        expect LOG, 'A'                         ; 1
        qelp_log_str "xy"
        expect LOG, 'y'                         ; 2
        qelp_log_line "hi"
        expect LOG, $0D                         ; 3
        lda #$C5
        qelp_log_a
        expect LOG, $C5                         ; 4

        lda #$80
        qelp_assert_a
        expect ASSERT, $80                      ; 5
        lda #3
        cmp #3
        qelp_assert_eq
        lda ASSERT
        beq failed_here
        expect LOG, $C5                         ; 6 (registers kept)
        lda #3
        cmp #4
        qelp_assert_eq
        expect ASSERT, 0                        ; 7
        lda #3
        cmp #4
        qelp_assert_ne
        lda ASSERT
        beq failed_here
        lda #3
        cmp #3
        qelp_assert_ne
        expect ASSERT, 0                        ; 8
        expect LOG + 1, $5A                     ; 9: exit register untouched

        lda #0
        jmp $FFF9
failed_here:
        inc check_number
failed:
        lda check_number
        jmp $FFF9
