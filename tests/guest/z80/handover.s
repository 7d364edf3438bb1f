; The 6502 side of the Z80 card runs, loaded at $0300: hands the bus to the
; Z80 card in slot 4, and once the Z80 hands it back (at $0303) ends the run
; through the test port in slot 3 with status 0.

        .setcpu "6502"

        .org $0300
        sta $C400               ; the Z80 takes the bus after this write
back:   lda #0
        sta $C0B1
        .assert back = $0303, error, "the tests stop at $0303"
