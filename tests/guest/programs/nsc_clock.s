; Reads and sets the No-Slot Clock under the II/II+ Monitor ROM.
;
; The clock watches the address lines of ROM accesses: an access with
; address bit 2 set is a read cycle (bit 0 of the byte read carries a time
; bit once the clock is unlocked); one with bit 2 clear is a write cycle
; whose data bit is address bit 0. Plain LDA absolute makes exactly one
; access each, so $F804 is a read cycle and $F800 / $F801 write a 0 / 1.
;
; Prints the eight time registers (hundredths, seconds, minutes, hours,
; weekday, date, month, year; BCD) as hex, sets the clock to 23:59:50 on
; 31-Dec-99, and prints them again.

        .include "qelp_testport.inc"
        .export _main
        .forceimport __STARTUP__

        .bss
regs:   .res 8
shift:  .res 1

        .code
_main:  bit $C082               ; the language card reads ROM
        jsr unlock
        jsr read_registers
        jsr print_registers
        jsr unlock
        lda #<new_time
        ldx #>new_time
        jsr send_bits
        jsr unlock
        jsr read_registers
        jsr print_registers
        qelp_exit 0

; A read cycle, then the 64 recognition bits.
unlock: lda $F804
        lda #<pattern
        ldx #>pattern
        ; fall through

; Sends the 8 bytes at A/X (low/high) as 64 write cycles, LSB first.
send_bits:
        sta @load+1
        stx @load+2
        ldx #0
@byte:
@load:  lda pattern,x           ; address patched
        sta shift
        ldy #8
@bit:   lsr shift
        bcs @one
        lda $F800
        jmp @next
@one:   lda $F801
@next:  dey
        bne @bit
        inx
        cpx #8
        bne @byte
        rts

; 64 read cycles into regs, bit 0 of each first read into bit 0 of regs.
read_registers:
        ldx #0
@byte:  ldy #8
@bit:   lda $F804
        lsr a
        ror regs,x
        dey
        bne @bit
        inx
        cpx #8
        bne @byte
        rts

print_registers:
        ldx #0
@byte:  lda regs,x
        jsr print_hex
        inx
        cpx #8
        beq @end
        qelp_log_char ' '
        jmp @byte
@end:   qelp_log_char $0D
        rts

print_hex:
        pha
        lsr a
        lsr a
        lsr a
        lsr a
        jsr print_digit
        pla
        and #$0F
print_digit:
        cmp #10
        bcc @digit
        adc #6                  ; carry set: + 7
@digit: adc #'0'
        qelp_log_a
        rts

        .rodata
; $5CA33AC55CA33AC5, low byte first.
pattern:  .byte $C5, $3A, $A3, $5C, $C5, $3A, $A3, $5C
; 00 hundredths, 50 s, 59 min, 23 h, weekday 1, 31st, December, '99.
new_time: .byte $00, $50, $59, $23, $01, $31, $12, $99
