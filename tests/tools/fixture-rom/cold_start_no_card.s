; RESET with no boot ROM in slot 6 and no key pressed: the cold start must
; print its banner and end up waiting for a key at KEYIN for good. Under
; sim65 that shows as the cycle limit running out; reaching $C600 (which
; holds no boot signature here) or any crash fails differently.

        .setcpu "6502"
        .include "monitor.inc"
        .include "rom-image.inc"

        .segment "EXEHDR"
        .byte "sim65", 2, SIM65_CPU, $F0
        .word $0200, start

        .code
start:  ldx #5                  ; sim65 cannot load $FFF4-$FFFF
:       lda rom_vectors,x
        sta $FFFA,x
        dex
        bpl :-
        ldx #not_a_boot_rom_end - not_a_boot_rom - 1
:       lda not_a_boot_rom,x
        sta BOOTSLOT,x
        dex
        bpl :-
        lda #0
        sta KBD
        sta PWREDUP
        sta SOFTEV+1
        jmp ($FFFC)

not_a_boot_rom:                 ; byte 7 is not $3C: not a Disk II ROM
        .byte $A2, $20, $A0, $00, $A2, $03, $86, $00
        lda #2
        jmp $FFF9               ; sim65: exit with status 2
not_a_boot_rom_end:

        .rodata
rom_vectors: .incbin ROM_FILE, ROM_D000_OFFSET + $2FFA, 6

        .segment "IOPAGE"
.if IIE
        .incbin ROM_FILE, 0, $1000
.endif

        .segment "ROM"
        .incbin ROM_FILE, ROM_D000_OFFSET, $2FF4
