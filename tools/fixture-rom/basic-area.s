; QELP fixture ROM: $D000-$F7FF where Applesoft would be, for the images
; that carry no BASIC. Two entry points that programs call into Applesoft
; are provided; every other byte is RTS.

        .setcpu "6502"
        .include "monitor.inc"
        .include "layout.inc"

        .segment "BASIC"
        .org $D000

; ---------------------------------------------------------------------------
; BLTU2: moves a block of memory up, as cc65's start-up code uses it to copy
; a program's language-card segment into place:
;   LOWTR  ($9B/$9C)  first source byte
;   HIGHTR ($96/$97)  one past the last source byte
;   HIGHDS ($94/$95)  one past the last destination byte
; Bytes are copied from the top down, so a destination that overlaps the
; source from above comes out intact. HIGHTR = LOWTR moves nothing. On
; return HIGHTR = LOWTR and HIGHDS = the first destination byte; A, X and Y
; are destroyed.
        at BLTU2
        sec
        lda HIGHTR
        sbc LOWTR
        tay                     ; Y = length mod 256: the partial top page
        lda HIGHTR+1
        sbc LOWTR+1
        tax                     ; X = whole pages below it
        lda LOWTR               ; HIGHTR = LOWTR + X pages, the first byte
        sta HIGHTR              ; of the partial page
        txa
        clc
        adc LOWTR+1
        sta HIGHTR+1
        tya                     ; HIGHDS -= Y
        eor #$FF
        sec
        adc HIGHDS
        sta HIGHDS
        bcs :+
        dec HIGHDS+1
:       tya
        beq move_pages
move_partial:
        dey
        lda (HIGHTR),y
        sta (HIGHDS),y
        tya
        bne move_partial
move_pages:
        txa
        beq move_done
        dec HIGHTR+1
        dec HIGHDS+1
:       dey                     ; Y runs 255 down to 0
        lda (HIGHTR),y
        sta (HIGHDS),y
        tya
        bne :-
        dex
        jmp move_pages
move_done:
        rts

; ---------------------------------------------------------------------------
; TEXT: back to text mode with a full window (cc65's lo-res driver calls it
; when it shuts down).
        at TEXT
        jmp SETTXT

        at $F800
