; What a IIc-class machine shows at $C100-$CFFF.
;
; 1. $C100-$C7FF is read with INTCXROM on ($C007), then again after
;    SLOTCXROM ($C006): a IIc keeps showing its internal ROM (the bytes
;    match); a //e shows the slot ROMs instead and the program exits with 1.
; 2. On a IIc Plus ($FBBF = 5), with the second ROM bank switched in by a
;    $C028 access, the MIG's RAM window: a byte stored at $CE00 reads back at
;    $CE20, which moves the window on (so $CE00 then shows the next page);
;    touching $CEA0 brings back the first page.
; Exit 0 when all holds.

        .setcpu "65C02"
        .include "qelp_testport.inc"
        .export _main
        .forceimport __STARTUP__

ptr     = $FB                   ; two zero-page bytes cc65 leaves to programs

        .bss
copy:   .res $0700

        .code
_main:  sta $C007               ; INTCXROM: the internal ROM
        lda #<copy
        sta ptr
        lda #>copy
        sta ptr+1
        ldx #$C1
        jsr copy_page_set
        sta $C006               ; SLOTCXROM
        lda #<copy
        sta ptr
        lda #>copy
        sta ptr+1
        ldx #$C1
        jsr compare_page_set
        beq rom_kept
        jmp slot_roms
rom_kept:
        qelp_log_line "INTERNAL ROM KEPT"
        bit $C082               ; the language card reads ROM
        lda $FBBF
        cmp #$05
        beq mig
        jmp done

mig:    lda $C028               ; the second bank, with the MIG
        lda #$A5
        sta $CE00
        lda $CE20
        cmp #$A5
        qelp_assert_eq          ; #1 read back at $CE20
        lda $CE00
        cmp #$A5
        qelp_assert_ne          ; #2 the window moved on
        lda $CEA0
        lda $CE00
        cmp #$A5
        qelp_assert_eq          ; #3 the first page again
        lda $C028               ; the first bank again
        qelp_log_line "MIG RAM WINDOW WORKS"
done:   qelp_exit 0

slot_roms:
        qelp_log_line "SLOT ROMS SHOW AT $C100"
        qelp_exit 1

; Copies pages X up to $C7 to (ptr) onwards.
copy_page_set:
        ldy #0
@byte:  stx @load+2
@load:  lda $C100,y             ; high byte patched
        sta (ptr),y
        iny
        bne @byte
        inc ptr+1
        inx
        cpx #$C8
        bne copy_page_set
        rts

; Compares pages X up to $C7 with (ptr) onwards; Z set when all match.
compare_page_set:
        ldy #0
@byte:  stx @load+2
@load:  lda $C100,y
        cmp (ptr),y
        bne @differ
        iny
        bne @byte
        inc ptr+1
        inx
        cpx #$C8
        bne compare_page_set
        lda #0
@differ:
        rts
