; The 6502 side of the SoftCard II conversation, loaded at $0800 with the
; card in slot 4 and the test port in slot 3. It resets the Z80 into boot
; mode and feeds it a loader through the boot window: for each byte of the
; payload (softcard2-payload.bin), LD A,n and LD (nn),A into Z80 RAM from
; $8000 up, then JP $8000. Then it serves the payload's BIOS calls:
;   1  READMEM: two address bytes in, the byte there out
;   6  WRITESLOT: slot and character in (the character goes to the test
;      port's log), one byte out
;  14  INVERT: nothing in or out
; Any other byte ends the run through the test port with status 0.

        .setcpu "6502"

DATA    = $C0C0                 ; slot 4 mailbox: data
STATUS  = $C0C1                 ;   bit 7 the Z80's byte waits, bit 0 ours is unread
ZRESET  = $C0C3                 ;   any write resets the Z80
LOG     = $C0B0                 ; test port, slot 3
EXIT    = $C0B1
SOURCE  = $06                   ; the payload byte being sent
TARGET  = $08                   ; its Z80 address
ADDRESS = $FA                   ; READMEM's address

        .org $0800
        lda #$C1                ; what READMEM will fetch
        sta $BF00
        sta ZRESET
        lda #<payload
        sta SOURCE
        lda #>payload
        sta SOURCE+1
        lda #$00
        sta TARGET
        lda #$80
        sta TARGET+1

feed:   lda SOURCE
        cmp #<payloadEnd
        bne :+
        lda SOURCE+1
        cmp #>payloadEnd
        beq jump
:       lda #$3E                ; LD A,n
        jsr put
        ldy #0
        lda (SOURCE),y
        jsr put
        lda #$32                ; LD (nn),A
        jsr put
        lda TARGET
        jsr put
        lda TARGET+1
        jsr put
        inc SOURCE
        bne :+
        inc SOURCE+1
:       inc TARGET
        bne feed
        inc TARGET+1
        bne feed

jump:   lda #$C3                ; JP $8000
        jsr put
        lda #$00
        jsr put
        lda #$80
        jsr put

serve:  jsr get
        cmp #1
        beq readMem
        cmp #6
        beq writeSlot
        cmp #14
        beq serve
        lda #0
        sta EXIT
done:   jmp done

readMem:
        jsr get
        sta ADDRESS
        jsr get
        sta ADDRESS+1
        ldy #0
        lda (ADDRESS),y
        jsr put
        jmp serve

writeSlot:
        jsr get                 ; the slot: always the test port here
        jsr get
        sta LOG
        lda #0
        jsr put
        jmp serve

; Sends A once the Z80 has taken the previous byte.
put:    pha
:       lda STATUS
        and #$01
        bne :-
        pla
        sta DATA
        rts

; Waits for the Z80's byte and returns it in A.
get:    lda STATUS
        bpl get
        lda DATA
        rts

payload:
        .incbin "softcard2-payload.bin"
payloadEnd:
