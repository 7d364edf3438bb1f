; QELP fixture ROM: real Applesoft at $D000-$F7FF, from the public test
; material (found through ca65's --bin-include-dir).

        .segment "BASIC"
        .org $D000
        .incbin "applesoft.bin"
        .assert * = $F800, error, "applesoft.bin must hold exactly $D000-$F7FF"
