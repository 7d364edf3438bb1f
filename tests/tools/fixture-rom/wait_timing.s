; One call of the ROM's WAIT with A = WAIT_A under sim65, or (CALL_WAIT = 0)
; the same program without the call, so that the difference in cycle counts
; is the time WAIT takes, its JSR and RTS included.

        .setcpu "6502"
        .include "monitor.inc"
        .include "rom-image.inc"

        .segment "EXEHDR"
        .byte "sim65", 2, 0, $F0
        .word $0200, start

        .code
start:  lda #WAIT_A
.if CALL_WAIT
        jsr WAIT
.endif
        lda #0
        jmp $FFF9               ; sim65: exit with A

        .segment "ROM"
        .incbin ROM_FILE, ROM_D000_OFFSET, $2FF4
