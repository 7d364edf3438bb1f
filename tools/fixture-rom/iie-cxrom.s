; QELP fixture ROM: $C000-$CFFF of the //e images. $C000-$C0FF is never
; visible (I/O); $C100-$CFFF is the internal ROM the //e shows in place of
; slot ROMs. Kept minimal: the 80-column entry at $C300 returns at once, and
; AUXMOVE copies between main and auxiliary RAM. Every other byte is RTS.

        .setcpu "6502"
        .include "monitor.inc"
        .include "layout.inc"

        .segment "CXROM"
        .org $C000
        .res $100, $00

; 80-column firmware entry (PR#3): not provided.
        at $C300
        rts

        at AUXMOVE
        jmp auxmove_body

; AUXMOVE: copies A1 through A2 (inclusive) to A4 onwards; carry set copies
; main to auxiliary RAM, carry clear auxiliary to main. RAMRD and RAMWRT end
; on main memory; A, X and Y are kept. The zero-page pointers are read where
; ALTZP points.
auxmove_body:
        pha
        tya
        pha
        bcc :+
        sta RDMAINRAM
        sta WRAUXRAM
        bcs auxmove_copy
:       sta RDAUXRAM
        sta WRMAINRAM
auxmove_copy:
        ldy #0
auxmove_byte:
        lda (A1L),y
        sta (A4L),y
        lda A1L                 ; was that A2?
        cmp A2L
        lda A1H
        sbc A2H
        bcs auxmove_done
        inc A1L
        bne :+
        inc A1H
:       inc A4L
        bne auxmove_byte
        inc A4H
        jmp auxmove_byte
auxmove_done:
        sta RDMAINRAM
        sta WRMAINRAM
        pla
        tay
        pla
        rts

        at $D000
