; QELP fixture ROM: the Monitor stub at $F800-$FFFF.
;
; Provides the Monitor entry points that test programs, cc65's apple2 and
; apple2enh libraries and disk boot code call, at their usual addresses and
; with their usual register and zero-page conventions, plus RESET, IRQ/BRK
; and NMI handling. Entry points that are not provided hold RTS.
;
; Assemble with -D IIE=1 for the //e images (ID bytes and soft-switch reset)
; and additionally -D ENHANCED=1 for the enhanced //e ID byte. -D IIC=1 makes
; the enhanced image a IIc-class one ($FBC0 = $00), -D IIC=2 a IIc Plus
; ($FBBF = $05 as well). All code is plain NMOS 6502, so every image runs on
; either CPU.
;
; At reset: a matching power-up byte at $3F4 warm-starts through $3F2;
; otherwise a cold start clears the screen, sets the page-3 vectors, and
; boots slot 6 when it holds a Disk II-style boot ROM, or else prints the
; banner and echoes keys at a prompt. The key wait is a real loop at KEYIN
; ($FD1B): the emulator launches loaded programs the first time it gets there.

        .setcpu "6502"
        .include "monitor.inc"
        .include "layout.inc"

.ifndef IIE
IIE = 0
.endif
.ifndef ENHANCED
ENHANCED = 0
.endif
.ifndef IIC
IIC = 0
.endif

        .segment "MONITOR"
        .org $F800

; ===========================================================================
; Lo-res graphics. Rows 0-47, columns 0-39; the even row of a pair is the
; low nibble of the screen byte, the odd row the high nibble.

; PLOT: plots COLOR at row A, column Y. A destroyed; X, Y kept.
        at PLOT
        lsr a                   ; text row; carry = odd row
        php
        jsr GBASCALC
        plp
        lda #$0F
        bcc :+
        lda #$F0
:       sta MASK
plot_at:                        ; plots column Y of the row set up above
        lda (GBASL),y
        eor COLOR
        and MASK
        eor (GBASL),y           ; the masked nibble from COLOR, the other kept
        sta (GBASL),y
        rts

; HLINE: row A from column Y to column H2. Y ends at H2.
        at HLINE
        jsr PLOT
:       cpy H2
        bcs :+
        iny
        jsr plot_at             ; keeps carry clear
        bcc :-
:       rts

; VLINE: column Y from row A down to row V2.
        at VLINE
        jmp vline_body

; CLRSCR clears all 48 rows, CLRTOP the top 40, CLRSC2 rows 0 to Y.
        at CLRSCR
        ldy #47
        bne CLRSC2
        follows CLRTOP
        ldy #39
        follows CLRSC2
        jmp clrsc2_body

; GBASCALC: GBASL/GBASH = start of text row A (0-23) on page 1.
; Row r starts at $400 + (r mod 8) * $80 + (r div 8) * $28. X, Y kept.
        at GBASCALC
        pha
        lsr a
        and #$03
        ora #$04
        sta GBASH               ; $04 + (r div 2) mod 4
        pla
        and #$18                ; (r div 8) * 8; carry = r mod 2
        bcc :+
        adc #$7F                ; + $80 for odd rows
:       sta GBASL
        asl a
        asl a                   ; (r div 8) * $20, the $80 shifted out
        ora GBASL               ; the bits do not overlap: this adds
        sta GBASL
        rts

; SETCOL: COLOR = A (0-15) in both nibbles.
        at SETCOL
        and #$0F
        sta COLOR
        asl a
        asl a
        asl a
        asl a
        ora COLOR
        sta COLOR
        rts

; SCRN: A = colour (0-15) at row A, column Y.
        at SCRN
        lsr a
        php
        jsr GBASCALC
        lda (GBASL),y
        plp
        bcc :+
        lsr a
        lsr a
        lsr a
        lsr a
:       and #$0F
        rts

; ===========================================================================
; Bodies of entry points whose fixed slot is too small.

vline_body:
        pha
        jsr PLOT
        pla
        cmp V2
        bcs :+
        adc #1                  ; carry clear here
        bcc vline_body
:       rts

; Clears rows 0 to Y in every column; COLOR is kept.
clrsc2_body:
        sty V2
        lda COLOR
        pha
        lda #0
        sta COLOR
        ldy #39
:       lda #0
        jsr VLINE
        dey
        bpl :-
        pla
        sta COLOR
        rts

; COUT1: writes A at the cursor. $A0-$FF are stored through INVFLG and move
; the cursor on, wrapping at the window's right edge; $8D (return), $8A
; (line feed), $88 (backspace) and $87 (bell) act; any other value below
; $A0 is ignored. A, X and Y are preserved.
cout1_body:
        pha
        txa
        pha
        tya
        pha
        tsx
        lda $0103,x             ; the character again
        jsr screen_char
        pla
        tay
        pla
        tax
        pla
        rts

screen_char:
        cmp #$A0
        bcc screen_control
        and INVFLG
        ldy CH
        sta (BASL),y
        iny
        sty CH
        cpy WNDWDTH
        bcs next_line
        rts
next_line:
        jmp CR

screen_control:
        cmp #$8D
        beq next_line
        cmp #$8A
        bne :+
        jmp LF
:       cmp #$88
        beq backspace
        cmp #$87
        bne :+
        jmp BELL1
:       rts

; Left one column; from the left edge to the last column of the line above
; (or of the top line itself).
backspace:
        dec CH
        bpl :+
        ldx WNDWDTH
        dex
        stx CH
        lda WNDTOP
        cmp CV
        bcs :+
        dec CV
        jmp VTAB
:       rts

; Down one line, scrolling the window at its bottom line.
lf_body:
        inc CV
        lda CV
        cmp WNDBTM
        bcs :+
        jmp VTAB
:       dec CV
        jmp SCROLL

; Moves every window line up by one, blanks the bottom line, and points
; BASL at the cursor line again.
scroll_body:
        lda WNDTOP
scroll_row:                     ; A = the line that receives the one below
        pha
        jsr VTABZ
        lda BASL
        sta BAS2L
        lda BASH
        sta BAS2H
        pla
        clc
        adc #1
        cmp WNDBTM
        bcs scroll_last
        pha
        jsr VTABZ
        ldy WNDWDTH
        dey
:       lda (BASL),y
        sta (BAS2L),y
        dey
        bpl :-
        pla
        jmp scroll_row
scroll_last:
        lda BAS2L
        sta BASL
        lda BAS2H
        sta BASH
        ldy #0
        jsr CLREOLZ
        jmp VTAB

home_body:
        lda WNDTOP
        sta CV
        lda #0
        sta CH
        ; fall into clreop_body

; Blanks from the cursor to the end of the window; the cursor stays.
clreop_body:
        ldy CH
        lda CV
:       pha
        jsr VTABZ
        jsr CLREOLZ
        ldy #0
        pla
        clc
        adc #1
        cmp WNDBTM
        bcc :-
        jmp VTAB

; Blanks the cursor line from column Y to the window's right edge.
clreolz_body:
        lda #$A0
:       cpy WNDWDTH
        bcs :+
        sta (BASL),y
        iny
        bne :-
:       rts

; About a tenth of a second of a 1 kHz tone. A and Y destroyed.
bell1_body:
        ldy #192                ; half periods
:       lda #12                 ; about half a millisecond
        jsr WAIT
        bit SPKR
        dey
        bne :-
        rts

; Default BRK handler: reports where the BRK was and goes to the prompt.
brk_default:
        jsr CROUT
        ldx #msg_brk - messages
        jsr print_message
        sec
        lda PCL
        sbc #2                  ; the BRK pushed its own address + 2
        tax
        lda PCH
        sbc #0
        jsr PRBYTE
        txa
        jsr PRBYTE
        jmp warm_start

; Default hardware interrupt handler: nothing to service.
irq_default:
        lda ACC
nmi_default:
        rti

; Prints the zero-terminated message at messages + X. X ends on the zero.
print_message:
        lda messages,x
        beq :+
        jsr COUT
        inx
        bne print_message
:       rts

messages:
msg_banner:
        screen_text "QELP FIXTURE ROM"
msg_brk:
        screen_text "BRK AT $"

; The line input behind NXTCHAR: A = the key just read (bit 7 set), X = its
; place in the buffer. Right arrow ($95) takes the character under the
; cursor instead. Return ends the line: the rest of the screen line is
; cleared and a return printed, and the routine returns with X = the length.
; Any other key is stored and echoed in normal video; backspace ($88) then
; drops the last character (past the start of the line it starts a new
; line), Ctrl-X ($98) cancels the line with a backslash, the bell rings from
; the 249th character on, and a 256th character cancels the line.
getln_key:
        cmp #$95
        bne :+
        lda (BASL),y            ; Y is still the cursor column RDKEY used
:       sta IN,x
        cmp #$8D
        beq getln_return
        lda INVFLG
        pha
        lda #$FF
        sta INVFLG
        lda IN,x
        jsr COUT
        pla
        sta INVFLG
        lda IN,x
        cmp #$88
        beq getln_backspace
        cmp #$98
        beq getln_cancel
        cpx #$F8
        bcc :+
        jsr BELL
:       inx
        beq getln_cancel
        jmp NXTCHAR
getln_backspace:
        txa
        beq getln_restart
        dex
        jmp NXTCHAR
getln_cancel:
        lda #'\' | $80
        jsr COUT
getln_restart:
        jmp GETLNZ
getln_return:
        jsr CLREOL
        lda #$8D
        jmp COUT

; ===========================================================================
; IRQ and BRK, through the vector at $FFFE. A is saved in ACC; a hardware
; interrupt continues through IRQV ($3FE), whose handler ends with RTI. A BRK
; saves X, Y, P, S and the pushed address in the Monitor's locations and
; continues through BRKV ($3F0).
        at IRQ
        sta ACC
        pla
        pha
        and #$10                ; B flag of the pushed status
        bne :+
        jmp (IRQV)
:       stx XREG
        sty YREG
        tsx
        dex
        stx SPNT
        pla
        sta STATUS
        pla
        sta PCL
        pla
        sta PCH
        cld
        jmp (BRKV)

; ===========================================================================
; RESET.
        at RESET
        cld
        ldx #$FF
        txs
.if IIE
        sta CLR80STORE          ; the //e's memory and display switches to
        sta RDMAINRAM           ; their power-on state
        sta WRMAINRAM
        sta SETSLOTCXROM
        sta SETSTDZP
        sta SETINTC3ROM
        sta CLR80VID
        sta CLRALTCHAR
.endif
        bit ROMIN2
        jsr SETNORM
        jsr INIT
        jsr SETVID
        jsr SETKBD
        bit KBDSTRB
        lda SOFTEV+1
        eor #$A5
        cmp PWREDUP
        bne cold_start
        jmp (SOFTEV)

cold_start:
        lda #<warm_start
        sta SOFTEV
        sta DOSWARM+1           ; no disk system yet: its warm start is ours
        lda #>warm_start
        sta SOFTEV+1
        sta DOSWARM+2
        jsr SETPWRC
        lda #<brk_default
        sta BRKV
        lda #>brk_default
        sta BRKV+1
        lda #<irq_default
        sta IRQV
        lda #>irq_default
        sta IRQV+1
        lda #<nmi_default
        sta NMIJMP+1
        lda #>nmi_default
        sta NMIJMP+2
        lda #$4C                ; JMP
        sta NMIJMP
        sta DOSWARM
        jsr HOME

        ldx #3                  ; a Disk II-style boot ROM in slot 6?
:       ldy boot_signature_offset,x
        lda BOOTSLOT,y
        cmp boot_signature_value,x
        bne no_boot
        dex
        bpl :-
        jmp BOOTSLOT

no_boot:
        ldx #msg_banner - messages
        jsr print_message

; Warm start: a prompt on a new line, then echo keys; return starts a new
; prompt line.
warm_start:
        ldx #$FF
        txs
        lda #'*' | $80
        sta PROMPT
prompt_line:
        jsr CROUT
        lda PROMPT
        jsr COUT
:       jsr RDKEY
        jsr COUT
        cmp #$8D
        beq prompt_line
        bne :-

boot_signature_offset:
        .byte 1, 3, 5, 7
boot_signature_value:
        .byte $20, $00, $03, $3C

; ===========================================================================
; PREAD: Y = position 0-255 of paddle X (0-3). 11 cycles per count.
        at PREAD
        lda PTRIG               ; the //e and II+ ID check reads $AD here
        ldy #0
:       lda PADDL0,x
        bpl :+
        iny
        bne :-
        dey
:       rts

; INIT: text mode, display page 1, full window, cursor on the bottom line.
        at INIT
        bit LORES
        bit LOWSCR
        jmp SETTXT

; SETTXT: text mode and a full window. SETGR: mixed lo-res graphics with the
; graphics cleared and a four-line text window. SETWND: window from line A
; to the bottom, full width. TABV: cursor to line A. All four leave the
; cursor line's base in BASL.
        at SETTXT
        bit TXTSET
        lda #0
        beq SETWND
        follows SETGR
        bit TXTCLR
        bit MIXSET
        jsr CLRTOP
        lda #20
        follows SETWND
        sta WNDTOP
        lda #0
        sta WNDLFT
        lda #40
        sta WNDWDTH
        lda #24
        sta WNDBTM
        lda #23
        follows TABV
        sta CV
        jmp VTAB

; SETPWRC: makes the power-up byte match SOFTEV.
        at SETPWRC
        lda SOFTEV+1
        eor #$A5
        sta PWREDUP
        rts

; Machine ID bytes.
        at IDBYTE1
.if IIE
        .byte $06
.else
        .byte $EA
.endif
.if IIE
  .if IIC = 2
        at IDBYTE2 - 1
        .byte $05               ; IIc Plus
  .endif
        at IDBYTE2
  .if IIC
        .byte $00               ; IIc class
  .elseif ENHANCED
        .byte $E0
  .else
        .byte $EA
  .endif
.endif

; BASCALC: BASL/BASH = start of text line A (0-23) on page 1. X, Y kept.
        at BASCALC
        pha
        lsr a
        and #$03
        ora #$04
        sta BASH
        pla
        and #$18
        bcc :+
        adc #$7F
:       sta BASL
        asl a
        asl a
        ora BASL
        sta BASL
        rts

        at BELL1
        jmp bell1_body

; VTAB: BASL for the cursor line CV. VTABZ: for line A. Both add WNDLFT.
        at VTAB
        lda CV
        follows VTABZ
        jsr BASCALC
        lda WNDLFT
        clc
        adc BASL
        sta BASL
        rts

        at CLREOP
        jmp clreop_body

; HOME: clears the window and puts the cursor at its top left.
        at HOME
        jmp home_body

; CR: column 0 and down one line. LF: down one line, scrolling at the bottom.
        at CR
        lda #0
        sta CH
        follows LF
        jmp lf_body

        at SCROLL
        jmp scroll_body

; CLREOL: blanks from the cursor to the end of its line. CLREOLZ: from
; column Y.
        at CLREOL
        ldy CH
        follows CLREOLZ
        jmp clreolz_body

; WAIT: delays (26 + 27 A + 5 A * A) / 2 cycles, the JSR and the RTS
; included, for A = 1-255. A ends as 0; X and Y kept.
        at WAIT
        sec
:       pha
:       sbc #1
        bne :-
        pla
        sbc #1
        bne :--
        rts

; RDKEY: shows the cursor as the flashing form of the character under it and
; reads a key through KSW, handing the hook the original character in A and
; the cursor column in Y.
        at RDKEY
        ldy CH
        lda (BASL),y
        pha
        and #$3F
        ora #$40
        sta (BASL),y
        pla
        jmp (KSWL)

; KEYIN: waits for a key, counting in RNDL/RNDH, puts the character A back
; under the cursor, and returns the key (bit 7 set) with the strobe cleared.
        at KEYIN
        inc RNDL
        bne :+
        inc RNDH
:       bit KBD
        bpl KEYIN
        sta (BASL),y
        lda KBD
        bit KBDSTRB
        rts

; GETLNZ: a return, then GETLN. GETLN: prints the prompt character PROMPT,
; then GETLN1. GETLN1: reads a line into IN ($0200) through RDKEY, echoing
; each key through COUT, until return; the return is stored after the line
; and X holds the line's length. NXTCHAR: goes on reading into IN at X.
; All four fall through into the next.
        at GETLNZ
        jsr CROUT
        follows GETLN
        lda PROMPT              ; $A5 $33: a line-input routine, as tools expect
        jsr COUT
        follows GETLN1
        ldx #0
        beq NXTCHAR
        at NXTCHAR
        jsr RDKEY
        jmp getln_key

        at CROUT
        lda #$8D
        jmp COUT

; PRBYTE: A as two hex digits. PRHEX: the low nibble of A as one. Through
; COUT; A destroyed.
        at PRBYTE
        pha
        lsr a
        lsr a
        lsr a
        lsr a
        jsr PRHEX
        pla
        follows PRHEX
        and #$0F
        ora #'0' | $80
        cmp #('9' + 1) | $80
        bcc COUT
        adc #6                  ; carry set: + 7 takes $BA to 'A'
        follows COUT
        jmp (CSWL)
        follows COUT1
        jmp cout1_body

; An RTS here tells the machine-identification call (SEC, JSR $FE1F) that
; this is not a IIgs: the carry comes back set.
        at IDROUTINE
        rts

; SETINV / SETNORM: inverse or normal text from now on. Y destroyed.
        at SETINV
        ldy #$3F
        bne SETNORM + 2
        follows SETNORM
        ldy #$FF
        sty INVFLG
        rts

; SETKBD / SETVID: input from the keyboard, output to the screen.
        at SETKBD
        lda #<KEYIN
        sta KSWL
        lda #>KEYIN
        sta KSWH
        rts

        at SETVID
        lda #<COUT1
        sta CSWL
        lda #>COUT1
        sta CSWH
        rts

        at BELL
        lda #$87
        jmp COUT

; RESTORE and SAVE: A, X, Y and P from and to the Monitor's register
; locations (SAVE also keeps S), for callers that hand registers across,
; such as the 6502 side of a Z80 card.
        follows RESTORE
        lda STATUS
        pha
        lda ACC
        ldx XREG
        ldy YREG
        plp
        rts

        follows SAVE
        sta ACC
        stx XREG
        sty YREG
        php
        pla
        sta STATUS
        tsx
        stx SPNT
        cld
        follows IORTS
        rts

; ===========================================================================
; 6502 vectors. NMI goes through the JMP at $3FB that the cold start sets.
        at $FFFA
        .word NMIJMP
        .word RESET
        .word IRQ
