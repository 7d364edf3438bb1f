; Runs the fixture ROM's entry points under sim65 (a plain 6502 with 64 KiB
; of RAM, so $C000-$CFFF is ordinary memory here) and checks what they do to
; registers, zero page and screen memory. Prints "FAIL: ..." and exits 1 on
; the first check that does not hold; exits 0 when all hold.
;
; rom-image.inc (generated per image) names the ROM file and its layout.

        .setcpu "6502"
        .include "monitor.inc"
        .include "rom-image.inc"

; sim65's paravirtual calls: a JSR to these addresses performs the call.
pv_write = $FFF7
pv_exit  = $FFF9
pv_sp    = $F0                  ; cc65 argument stack pointer the calls read

; Scratch zero page, clear of the Monitor's locations.
ptr      = $E0                  ; walking pointer
index    = $E2                  ; 16-bit loop index
count    = $E4                  ; 16-bit length
saved_s  = $E6
saved_a  = $E7
hook_a   = $E8                  ; what the CSW/KSW hooks saw
hook_y   = $E9
hook_chr = $EA
text_ptr = $EC
key_ptr  = $EE                  ; next scripted key of the line-input checks
out_len  = $F2                  ; bytes in out_log
hook_x   = $F3

TEXT_ROW_4 = $0600
TEXT_ROW_5 = $0680              ; start of text line 5
TEXT_ROW_6 = $0700

        .segment "EXEHDR"
        .byte "sim65", 2, SIM65_CPU, pv_sp
        .word $0200, start

; ---------------------------------------------------------------------------
; Helpers

.macro fail message
        .local text
        .pushseg
        .rodata
text:   .byte message, 0
        .popseg
        ldx #<text
        ldy #>text
        jmp fail_with
.endmacro

; A must equal value.
.macro expect_a value, message
        .local ok
        cmp #value
        beq ok
        fail message
ok:
.endmacro

; The byte at addr must equal value (A destroyed).
.macro expect addr, value, message
        lda addr
        expect_a value, message
.endmacro

; Stores a 16-bit value.
.macro store16 addr, value
        lda #<(value)
        sta addr
        lda #>(value)
        sta addr+1
.endmacro

        .code
start:
        ldx #$FF
        txs
        ldx #5                  ; sim65 cannot load $FFF4-$FFFF: put the
:       lda rom_vectors,x       ; ROM's vectors in place by hand
        sta $FFFA,x
        dex
        bpl :-

        jsr check_ids
        jsr check_line_bases
        jsr check_windows
        jsr check_home_and_clear
        jsr check_cout
        jsr check_scroll
        jsr check_hex_output
        jsr check_key_input
        jsr check_line_input
        jsr check_small_entries
        jsr check_lores
        jsr check_block_move
.if IIE
        jsr check_auxmove
.endif
        jsr check_brk
        jmp check_cold_start    ; continues with the warm start, then passes

passed:
        ldx #<msg_passed
        ldy #>msg_passed
        jsr print
        lda #0
        jmp pv_exit

fail_with:
        txa
        pha
        tya
        pha
        ldx #<msg_fail
        ldy #>msg_fail
        jsr print
        pla
        tay
        pla
        tax
        jsr print
        ldx #<msg_newline
        ldy #>msg_newline
        jsr print
        lda #1
        jmp pv_exit

; Writes the zero-terminated string at X (low), Y (high) to standard output.
print:
        stx text_ptr
        sty text_ptr+1
        stx pv_args
        sty pv_args+1
        ldy #0
:       lda (text_ptr),y
        beq :+
        iny
        bne :-
:       store16 pv_sp, pv_args
        lda #1                  ; fd
        sta pv_args+2
        lda #0
        sta pv_args+3
        tya
        ldx #0
        jmp pv_write

; Fills the text page $0400-$07FF with A.
fill_text_page:
        ldx #0
:       sta $0400,x
        sta $0500,x
        sta $0600,x
        sta $0700,x
        inx
        bne :-
        rts

; Full 40 x 24 window, normal text, output and input to screen and keyboard.
reset_screen_state:
        jsr SETNORM
        jsr SETVID
        jsr SETKBD
        lda #0
        jmp SETWND

; ---------------------------------------------------------------------------
check_ids:
        expect IDBYTE1, EXPECTED_FBB3, "ID byte $FBB3"
.if IIE
        expect IDBYTE2, EXPECTED_FBC0, "ID byte $FBC0"
.else
        expect PREAD, $AD, "II+ ID byte $FB1E"
.endif
        sec                     ; the IIgs check: carry must come back set
        jsr IDROUTINE
        bcs :+
        fail "$FE1F cleared the carry"
:       jmp IORTS               ; returns for us

; BASCALC and GBASCALC for every line; VTABZ adds WNDLFT.
check_line_bases:
        ldx #0
bases_row:
        txa
        jsr BASCALC
        txa
        asl a
        tay
        lda BASL
        cmp line_base,y
        bne bases_bad
        lda BASH
        cmp line_base+1,y
        bne bases_bad
        txa
        jsr GBASCALC
        lda GBASL
        cmp line_base,y
        bne bases_bad
        lda GBASH
        cmp line_base+1,y
        bne bases_bad
        inx
        cpx #24
        bcc bases_row

        lda #5
        sta WNDLFT
        lda #17
        jsr VTABZ
        expect BASL, <(line_base_17 + 5), "VTABZ with WNDLFT 5: BASL"
        expect BASH, >(line_base_17 + 5), "VTABZ with WNDLFT 5: BASH"
        lda #0
        sta WNDLFT
        rts
bases_bad:
        fail "BASCALC or GBASCALC gave a wrong line base"

line_base:
        .repeat 24, row
        .word $0400 + (row .mod 8) * $80 + (row / 8) * $28
        .endrepeat
line_base_17 = $0400 + 1 * $80 + 2 * $28

check_windows:
        lda #20
        jsr SETWND
        expect WNDTOP, 20, "SETWND: top"
        expect WNDLFT, 0, "SETWND: left"
        expect WNDWDTH, 40, "SETWND: width"
        expect WNDBTM, 24, "SETWND: bottom"
        expect CV, 23, "SETWND: cursor line"
        jsr SETTXT
        expect WNDTOP, 0, "SETTXT: top"
        lda #7
        jsr TABV
        expect CV, 7, "TABV: line"
        expect BASL, <$0780, "TABV: BASL"
        expect BASH, >$0780, "TABV: BASH"
        jsr INIT
        expect WNDTOP, 0, "INIT: top"
        expect CV, 23, "INIT: cursor line"
        rts

; HOME and the clear routines inside a window leave the rest alone.
check_home_and_clear:
        jsr reset_screen_state
        lda #$D8                ; 'X'
        jsr fill_text_page
        jsr HOME
        ldx #0                  ; every screen cell is blank; bytes $78-$7F
home_cell:                      ; of each $80 block are not on the screen
        txa
        and #$7F
        cmp #$78
        bcs home_next_cell
        lda #$A0
        cmp $0400,x
        bne home_dirty
        cmp $0500,x
        bne home_dirty
        cmp $0600,x
        bne home_dirty
        cmp $0700,x
        bne home_dirty
home_next_cell:
        inx
        bne home_cell
        beq home_full_ok
home_dirty:
        fail "HOME left characters on a full window"
home_full_ok:
        expect CH, 0, "HOME: column"
        expect CV, 0, "HOME: line"
        expect BASH, $04, "HOME: BASL line 0"

        lda #$D8
        jsr fill_text_page
        lda #10                 ; window: columns 10-14, lines 5-6
        sta WNDLFT
        lda #5
        sta WNDWDTH
        sta WNDTOP
        lda #7
        sta WNDBTM
        jsr HOME
        expect CV, 5, "HOME in a window: line"
        expect TEXT_ROW_5 + 9, $D8, "HOME cleared left of the window"
        expect TEXT_ROW_5 + 10, $A0, "HOME missed the window's first cell"
        expect TEXT_ROW_6 + 14, $A0, "HOME missed the window's last cell"
        expect TEXT_ROW_6 + 15, $D8, "HOME cleared right of the window"
        expect $0400 + 10, $D8, "HOME cleared above the window"
        expect $0780 + 10, $D8, "HOME cleared below the window"

        lda #$D8
        jsr fill_text_page
        lda #3
        sta CH
        jsr CLREOL
        expect TEXT_ROW_5 + 12, $D8, "CLREOL cleared left of the cursor"
        expect TEXT_ROW_5 + 13, $A0, "CLREOL missed the cursor cell"
        expect TEXT_ROW_5 + 14, $A0, "CLREOL missed the line's end"
        expect TEXT_ROW_5 + 15, $D8, "CLREOL cleared past the window"
        jsr CLREOP
        expect TEXT_ROW_6 + 10, $A0, "CLREOP missed the next line"
        expect TEXT_ROW_5 + 12, $D8, "CLREOP cleared before the cursor"
        expect CV, 5, "CLREOP moved the cursor"
        jmp reset_screen_state

; COUT goes through CSW; COUT1 prints, wraps and handles control characters,
; keeping A, X and Y.
check_cout:
        store16 CSWL, record_output
        lda #$D1
        jsr COUT
        expect hook_a, $D1, "COUT did not go through CSW"
        jsr reset_screen_state
        lda #$A0
        jsr fill_text_page

        lda #5
        jsr TABV
        lda #38
        sta CH
        ldx #$11
        ldy #$22
        lda #$C1
        jsr COUT
        expect_a $C1, "COUT1 changed A"
        cpx #$11
        beq :+
        fail "COUT1 changed X"
:       cpy #$22
        beq :+
        fail "COUT1 changed Y"
:       lda #$C2
        jsr COUT
        expect TEXT_ROW_5 + 38, $C1, "COUT1 at column 38"
        expect TEXT_ROW_5 + 39, $C2, "COUT1 at column 39"
        expect CH, 0, "COUT1 did not wrap at the right edge"
        expect CV, 6, "COUT1 wrap did not move down"
        expect BASL, <TEXT_ROW_6, "COUT1 wrap left BASL behind"

        lda #$41                ; below $A0 and no control: ignored
        jsr COUT
        expect CH, 0, "COUT1 printed a character below $A0"
        expect TEXT_ROW_6, $A0, "COUT1 stored a character below $A0"

        jsr SETINV
        lda #$C1
        jsr COUT
        jsr SETNORM
        expect TEXT_ROW_6, $01, "inverse A"

        lda #$88                ; backspace twice: to column 0, then to the
        jsr COUT                ; end of the line above
        lda #$88
        jsr COUT
        expect CH, 39, "backspace from column 0: column"
        expect CV, 5, "backspace from column 0: line"
        lda #$8A
        jsr COUT
        expect CH, 39, "line feed moved the column"
        expect CV, 6, "line feed did not move down"
        lda #$8D
        jsr COUT
        expect CH, 0, "return: column"
        expect CV, 7, "return: line"
        lda #0
        sta CH
        jsr CROUT
        expect CV, 8, "CROUT: line"
        lda #0                  ; backspace on the window's top line stays
        jsr TABV
        lda #0
        sta CH
        lda #$88
        jsr COUT
        expect CV, 0, "backspace above the window"
        expect CH, 39, "backspace on the top line: column"
        rts

record_output:
        sta hook_a
        rts

; Return on the bottom line scrolls the window up and blanks its last line.
check_scroll:
        jsr reset_screen_state
        ldx #0                  ; line n holds the character $C0 + n
scroll_fill:
        txa
        jsr BASCALC
        txa
        ora #$C0
        ldy #39
:       sta (BASL),y
        dey
        bpl :-
        inx
        cpx #24
        bcc scroll_fill

        lda #23
        jsr TABV
        lda #10
        sta CH
        lda #$8D
        jsr COUT
        expect CV, 23, "scroll moved the cursor line"
        expect CH, 0, "scroll: column"
        expect BASL, <$07D0, "scroll left BASL off the bottom line"
        ldx #0
scroll_verify:
        txa
        jsr BASCALC
        txa
        ora #$C0
        clc
        adc #1
        ldy #0
        cmp (BASL),y
        bne scroll_bad
        ldy #39
        cmp (BASL),y
        bne scroll_bad
        inx
        cpx #23
        bcc scroll_verify
        jmp scroll_window
scroll_bad:
        fail "scroll did not move every line up by one"

scroll_window:
        expect $07D0, $A0, "scroll did not blank the bottom line"
        expect $07D0 + 39, $A0, "scroll did not blank the bottom line's end"

        lda #5                  ; in a window (columns 5-9, lines 21-23)
        sta WNDLFT              ; only the window moves: line 21 held $D6,
        sta WNDWDTH             ; line 22 $D7, line 23 blanks
        lda #21
        sta WNDTOP
        lda #$C9
        sta $07D0 + 7
        lda #23
        jsr TABV
        jsr SCROLL
        expect $06D0 + 4, $D6, "window scroll moved a cell left of it"
        expect $06D0 + 5, $D7, "window scroll missed its first cell"
        expect $06D0 + 9, $D7, "window scroll missed its last cell"
        expect $06D0 + 10, $D6, "window scroll moved a cell right of it"
        expect $0750 + 7, $C9, "window scroll did not move the last line up"
        expect $07D0 + 7, $A0, "window scroll did not blank its last line"
        expect $0650 + 5, $D5, "window scroll moved a line above it"
        expect BASL, <($07D0 + 5), "window scroll left BASL off the cursor line"
        jmp reset_screen_state

check_hex_output:
        jsr reset_screen_state
        lda #2
        jsr TABV
        lda #0
        sta CH
        lda #$3C
        jsr PRBYTE
        lda #$0A
        jsr PRHEX
        expect $0500, $B3, "PRBYTE: high digit"
        expect $0501, $C3, "PRBYTE: low digit"
        expect $0502, $C1, "PRHEX: digit A"
        expect CH, 3, "hex output: column"
        rts

; RDKEY shows the cursor and goes through KSW with the character under the
; cursor in A and the column in Y; KEYIN puts it back and returns the key.
check_key_input:
        jsr reset_screen_state
        lda #4
        jsr TABV
        lda #6
        sta CH
        lda #$C8                ; 'H' under the cursor
        sta $0606
        store16 KSWL, record_key_call
        jsr RDKEY
        expect_a $99, "RDKEY did not return the hook's key"
        expect hook_a, $C8, "RDKEY handed KSW the wrong character"
        expect hook_y, 6, "RDKEY handed KSW the wrong column"
        expect hook_chr, $48, "RDKEY cursor is not the flashing character"

        jsr SETKBD
        lda #$C8                ; the hook left the cursor showing
        sta $0606
        lda #$C1                ; a key is waiting
        sta KBD
        lda RNDL
        sta saved_a
        jsr RDKEY
        expect_a $C1, "KEYIN returned the wrong key"
        expect $0606, $C8, "KEYIN did not restore the character"
        lda RNDL
        cmp saved_a
        bne :+
        fail "KEYIN did not count in RNDL"
:       lda #0
        sta KBD
        rts

record_key_call:
        sta hook_a
        sty hook_y
        lda (BASL),y
        sta hook_chr
        lda #$99
        rts

; GETLN and its entries, with keys from a script through KSW and the output
; recorded through CSW. Each case gives the entry, the keys, every byte
; COUT got, the buffer at $0200 and X on return.
.macro line_case entry, prompt, keys, output, line, message
        .local k, o, o_end, l, l_end
        .pushseg
        .rodata
k:      .byte keys
o:      .byte output
o_end:
l:      .byte line
l_end:
        .popseg
        lda #prompt
        sta PROMPT
        store16 key_ptr, k
        lda #0
        sta out_len
        jsr entry
        cpx #l_end - l - 1      ; the length, without the stored return
        beq :+
        fail message
:       store16 ptr, o
        ldx #o_end - o
        cpx out_len
        bne :+
        txa
        jsr output_matches
        bcs :++
:       fail message
:       store16 ptr, l
        lda #l_end - l
        jsr line_matches
        bcs :+
        fail message
:
.endmacro

K_RETURN = $8D
K_BACK   = $88
K_CANCEL = $98
K_PICK   = $95
K_BACKSLASH = $DC

check_line_input:
        jsr reset_screen_state
        lda #4
        jsr TABV
        lda #6
        sta CH
        store16 KSWL, scripted_key
        store16 CSWL, record_line_output

        line_case GETLN, ']' | $80, {'A' | $80, 'B' | $80, K_BACK, 'C' | $80, K_RETURN}, {']' | $80, 'A' | $80, 'B' | $80, K_BACK, 'C' | $80, K_RETURN}, {'A' | $80, 'C' | $80, K_RETURN}, "GETLN with a backspace"
        ; Ctrl-X echoes, prints a backslash and starts over on a new line.
        line_case GETLNZ, '>' | $80, {'Q' | $80, K_CANCEL, 'Z' | $80, K_RETURN}, {K_RETURN, '>' | $80, 'Q' | $80, K_CANCEL, K_BACKSLASH, K_RETURN, '>' | $80, 'Z' | $80, K_RETURN}, {'Z' | $80, K_RETURN}, "GETLNZ with Ctrl-X"
        ; A backspace with nothing typed starts a new line with the prompt.
        line_case GETLN, ']' | $80, {K_BACK, 'K' | $80, K_RETURN}, {']' | $80, K_BACK, K_RETURN, ']' | $80, 'K' | $80, K_RETURN}, {'K' | $80, K_RETURN}, "GETLN backspace at the start"
        ; No prompt; the right arrow takes the character under the cursor.
        lda #'P' | $80
        sta TEXT_ROW_4 + 6
        line_case GETLN1, ']' | $80, {K_PICK, K_RETURN}, {'P' | $80, K_RETURN}, {'P' | $80, K_RETURN}, "GETLN1 with the right arrow"
        expect TEXT_ROW_4 + 6, $A0, "GETLN did not clear the rest of the line"
        jmp reset_screen_state

; KSW hook: puts back the character RDKEY covered, as KEYIN does, and
; returns the next key of the script. X and Y kept.
scripted_key:
        sta (BASL),y
        sty hook_y
        ldy #0
        lda (key_ptr),y
        inc key_ptr
        bne :+
        inc key_ptr+1
:       ldy hook_y
        rts

; CSW hook: appends A to out_log. A, X and Y kept.
record_line_output:
        stx hook_x
        ldx out_len
        sta out_log,x
        inc out_len
        ldx hook_x
        rts

; Carry set when the A bytes at ptr equal out_log / the input buffer.
output_matches:
        tay
:       dey
        bmi :+
        lda (ptr),y
        cmp out_log,y
        beq :-
        clc
        rts
:       sec
        rts
line_matches:
        tay
:       dey
        bmi :+
        lda (ptr),y
        cmp IN,y
        beq :-
        clc
        rts
:       sec
        rts

check_small_entries:
        ldx #$11
        ldy #$22
        lda #5
        jsr WAIT
        expect_a 0, "WAIT: A"
        cpx #$11
        bne :+
        cpy #$22
        beq :++
:       fail "WAIT changed X or Y"
:
        lda #$00                ; paddle 0 has run out, paddle 1 never does
        sta PADDL0
        lda #$80
        sta PADDL0 + 1
        ldx #0
        jsr PREAD
        cpy #0
        beq :+
        fail "PREAD: a stopped timer did not read 0"
:       ldx #1
        jsr PREAD
        cpy #255
        beq :+
        fail "PREAD: a running timer did not read 255"
:
        jsr SETINV
        expect INVFLG, $3F, "SETINV"
        jsr SETNORM
        expect INVFLG, $FF, "SETNORM"
        jsr SETKBD
        expect KSWL, <KEYIN, "SETKBD low"
        expect KSWH, >KEYIN, "SETKBD high"
        jsr SETVID
        expect CSWL, <COUT1, "SETVID low"
        expect CSWH, >COUT1, "SETVID high"
        lda #$12
        sta SOFTEV+1
        jsr SETPWRC
        expect PWREDUP, $12 ^ $A5, "SETPWRC"

        lda #$5A                ; SAVE: registers out, S inside the call, D cleared
        ldx #$12
        ldy #$34
        sed
        sec
        jsr SAVE
        php
        pla
        and #$08
        expect_a 0, "SAVE left decimal mode on"
        expect ACC, $5A, "SAVE: A"
        expect XREG, $12, "SAVE: X"
        expect YREG, $34, "SAVE: Y"
        lda STATUS
        and #$09
        expect_a $09, "SAVE: P"
        tsx
        stx saved_s
        lda SPNT
        clc
        adc #2
        cmp saved_s
        beq :+
        fail "SAVE: S"
:
        lda #$81                ; RESTORE: N and C, and the three registers
        sta STATUS
        lda #$11
        sta ACC
        lda #$22
        sta XREG
        lda #$33
        sta YREG
        lda #0
        tax
        tay
        clc
        jsr RESTORE
        php
        sta saved_a
        pla
        and #$CF
        expect_a $81, "RESTORE: P"
        lda saved_a
        expect_a $11, "RESTORE: A"
        txa
        expect_a $22, "RESTORE: X"
        tya
        expect_a $33, "RESTORE: Y"
        rts

; ---------------------------------------------------------------------------
; Lo-res: even rows are low nibbles, odd rows high nibbles.
check_lores:
        lda #0
        jsr fill_text_page
        lda #6
        jsr SETCOL
        expect COLOR, $66, "SETCOL"
        lda #3                  ; row 3 = line 1, high nibble
        ldy #2
        jsr PLOT
        expect $0482, $60, "PLOT odd row"
        lda #$0A
        jsr SETCOL
        lda #2                  ; row 2 = line 1, low nibble
        ldy #2
        jsr PLOT
        expect $0482, $6A, "PLOT even row spoiled the odd one"
        lda #3
        ldy #2
        jsr SCRN
        expect_a 6, "SCRN odd row"
        lda #2
        ldy #2
        jsr SCRN
        expect_a $0A, "SCRN even row"

        lda #3                  ; row 4 (line 2), columns 1-3
        sta H2
        lda #4
        ldy #1
        jsr HLINE
        expect $0500, $00, "HLINE left of its start"
        expect $0501, $0A, "HLINE first column"
        expect $0503, $0A, "HLINE last column"
        expect $0504, $00, "HLINE past its end"

        lda #3                  ; column 5, rows 0-3
        sta V2
        lda #0
        ldy #5
        jsr VLINE
        expect $0405, $AA, "VLINE rows 0-1"
        expect $0485, $AA, "VLINE rows 2-3"
        expect $0505, $00, "VLINE past its bottom"

        ldy #1                  ; clear rows 0-1
        jsr CLRSC2
        expect $0405, $00, "CLRSC2 missed a row"
        expect $0485, $AA, "CLRSC2 cleared below its bottom"
        expect COLOR, $AA, "CLRSC2 changed COLOR"
        rts

; ---------------------------------------------------------------------------
; BLTU2, as cc65's start-up code calls it.
SOURCE = $3000

check_block_move:
        ; An empty block moves nothing.
        lda #$5A
        sta $3FFF
        store16 LOWTR, SOURCE
        store16 HIGHTR, SOURCE
        store16 HIGHDS, $4000
        jsr BLTU2
        expect $3FFF, $5A, "BLTU2 moved an empty block"

        ; 300 bytes up by one: overlapping, a partial page and a whole one.
        store16 count, 300
        store16 ptr, SOURCE
        jsr fill_pattern
        store16 LOWTR, SOURCE
        store16 HIGHTR, SOURCE + 300
        store16 HIGHDS, SOURCE + 301
        jsr BLTU2
        store16 ptr, SOURCE + 1
        jsr verify_pattern
        bcc :+
        fail "BLTU2 garbled an overlapping block"
:
.if OWN_BASIC                   ; where the pointers end is our own choice
        expect HIGHDS, <(SOURCE + 1), "BLTU2: HIGHDS low"
        expect HIGHDS+1, >(SOURCE + 1), "BLTU2: HIGHDS high"
.endif

        ; Exactly one page to a distant place; the byte below stays.
        lda #$77
        sta $4FFF
        store16 count, 256
        store16 ptr, SOURCE
        jsr fill_pattern
        store16 LOWTR, SOURCE
        store16 HIGHTR, SOURCE + 256
        store16 HIGHDS, $5100
        jsr BLTU2
        store16 ptr, $5000
        jsr verify_pattern
        bcc :+
        fail "BLTU2 garbled a one-page block"
:       expect $4FFF, $77, "BLTU2 wrote below the destination"
        rts

; Pattern byte i of a block: low(i) EOR (high(i) ? $5A : 0).
pattern_byte:
        lda index+1
        beq :+
        lda #$5A
:       eor index
        rts

; Writes `count` pattern bytes from `ptr`.
fill_pattern:
        lda #0
        sta index
        sta index+1
        ldy #0
:       jsr pattern_byte
        sta (ptr),y
        jsr step_block
        bne :-
        rts

; Carry set when the `count` bytes from `ptr` differ from the pattern.
verify_pattern:
        lda #0
        sta index
        sta index+1
        ldy #0
:       jsr pattern_byte
        cmp (ptr),y
        bne :+
        jsr step_block
        bne :-
        clc
        rts
:       sec
        rts

; Advances ptr and index; Z set once index reaches count.
step_block:
        inc ptr
        bne :+
        inc ptr+1
:       inc index
        bne :+
        inc index+1
:       lda index
        cmp count
        bne :+
        lda index+1
        cmp count+1
:       rts

; ---------------------------------------------------------------------------
.if IIE
; Under sim65 the RAMRD/RAMWRT switches are plain memory, so this checks the
; copy and the registers, not the bank.
check_auxmove:
        jsr $C300               ; the 80-column entry returns
        ldx #4
:       txa
        sta $3000,x
        lda #0
        sta $3100,x
        dex
        bpl :-
        lda #$FF
        sta $3105
        store16 A1L, $3000
        store16 A2L, $3004
        store16 A4L, $3100
        ldx #$11
        ldy #$22
        lda #$33
        sec
        jsr AUXMOVE
        expect_a $33, "AUXMOVE changed A"
        cpx #$11
        bne :+
        cpy #$22
        beq :++
:       fail "AUXMOVE changed X or Y"
:       expect $3100, 0, "AUXMOVE first byte"
        expect $3104, 4, "AUXMOVE last byte"
        expect $3105, $FF, "AUXMOVE copied past A2"
        rts
.endif

; ---------------------------------------------------------------------------
; BRK saves the registers and the pushed address, then goes through BRKV.
check_brk:
        store16 BRKV, after_brk
        tsx
        stx saved_s
        ldx #$44
        ldy #$55
        lda #$66
brk_here:
        brk
        .byte 0
        fail "BRK came back to the next instruction"

after_brk:
        expect ACC, $66, "BRK: A"
        expect XREG, $44, "BRK: X"
        expect YREG, $55, "BRK: Y"
        lda STATUS
        and #$10
        bne :+
        fail "BRK: saved status lacks the B flag"
:       expect PCL, <(brk_here + 2), "BRK: address low"
        expect PCH, >(brk_here + 2), "BRK: address high"
        lda saved_s
        sec
        sbc #4
        cmp SPNT
        beq :+
        fail "BRK: saved S is not four below the S before the BRK"
:       tsx
        cpx saved_s
        beq :+
        fail "BRK: stack not unwound"
:       rts

; ---------------------------------------------------------------------------
; RESET without a valid power-up byte: cold start. With a boot signature in
; slot 6 it jumps to $C600, where the check continues.
check_cold_start:
        lda #$D8
        jsr fill_text_page
        lda #0
        sta PWREDUP
        sta SOFTEV+1
        lda #$3F
        sta INVFLG
        ldx #fake_boot_rom_end - fake_boot_rom - 1
:       lda fake_boot_rom,x
        sta BOOTSLOT,x
        dex
        bpl :-
        jmp (RESET_VECTOR)

fake_boot_rom:                  ; the usual boot ROM opening, then our check
        .byte $A2, $20, $A0, $00, $A2, $03, $86, $3C
        jmp after_cold_start
fake_boot_rom_end:

after_cold_start:
        tsx
        cpx #$FF
        beq :+
        fail "cold start: stack not reset"
:       lda SOFTEV+1
        eor #$A5
        cmp PWREDUP
        beq :+
        fail "cold start: power-up byte does not match SOFTEV"
:       expect DOSWARM, $4C, "cold start: $3D0 is not a JMP"
        lda DOSWARM+1
        cmp SOFTEV
        bne :+
        lda DOSWARM+2
        cmp SOFTEV+1
        beq :++
:       fail "cold start: $3D0 does not go to the warm start"
:       expect NMIJMP, $4C, "cold start: $3FB is not a JMP"
        lda NMIJMP+2
        cmp #$F8
        bcs :+
        fail "cold start: NMI handler outside the Monitor"
:       lda IRQV+1
        cmp #$F8
        bcs :+
        fail "cold start: IRQ handler outside the Monitor"
:       lda BRKV+1
        cmp #$F8
        bcs :+
        fail "cold start: BRK handler outside the Monitor"
:       expect CSWL, <COUT1, "cold start: CSW"
        expect CSWH, >COUT1, "cold start: CSW high"
        expect KSWL, <KEYIN, "cold start: KSW"
        expect KSWH, >KEYIN, "cold start: KSW high"
        expect INVFLG, $FF, "cold start: INVFLG"
        expect WNDWDTH, 40, "cold start: window width"
        expect WNDBTM, 24, "cold start: window bottom"
        expect CV, 0, "cold start: cursor line"
        expect CH, 0, "cold start: cursor column"
        expect $0400, $A0, "cold start: screen not cleared"
        expect $07F7, $A0, "cold start: last screen cell not cleared"

        ; The default IRQ handler returns with A as it was.
        lda #>after_irq
        pha
        lda #<after_irq
        pha
        lda #$20                ; status as an interrupt pushes it: no B
        pha
        lda #$5A
        jmp (IRQ_VECTOR)
after_irq:
        expect_a $5A, "IRQ through $3FE did not come back with A"
        lda #>after_nmi         ; and the default NMI handler returns
        pha
        lda #<after_nmi
        pha
        lda #$20
        pha
        jmp (NMI_VECTOR)
after_nmi:

        ; RESET with a valid power-up byte: warm start through SOFTEV.
        store16 SOFTEV, after_warm_start
        jsr SETPWRC
        lda #$3F
        sta INVFLG
        jmp (RESET_VECTOR)

after_warm_start:
        expect INVFLG, $FF, "warm start: INVFLG"
        expect CSWH, >COUT1, "warm start: CSW"
        expect KSWH, >KEYIN, "warm start: KSW"
        jmp passed

RESET_VECTOR = $FFFC
IRQ_VECTOR   = $FFFE
NMI_VECTOR   = $FFFA

        .rodata
msg_passed:  .byte "fixture ROM monitor checks passed", 10, 0
msg_fail:    .byte "FAIL: ", 0
msg_newline: .byte 10, 0
rom_vectors: .incbin ROM_FILE, ROM_D000_OFFSET + $2FFA, 6

        .bss
pv_args: .res 4                 ; buffer address, file descriptor
out_log: .res 256               ; what the line-input checks printed

        .segment "IOPAGE"
.if IIE
        .incbin ROM_FILE, 0, $1000
.endif

        .segment "ROM"
        .incbin ROM_FILE, ROM_D000_OFFSET, $2FF4
