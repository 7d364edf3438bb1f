/* Guest side of QELP's paravirtual test port card, for cc65 programs.
 *
 * The card sits in a slot chosen on the emulator's command line
 * (--test-port <slot>) and has three write-only registers at $C0n0-$C0n2:
 *   LOG     a character for the current output line; CR or LF ends the line
 *           (CR LF counts once), bit 7 is ignored, so Apple high-bit text and
 *           plain ASCII print the same;
 *   EXIT    ends the run with the status written (0-255): a pending line is
 *           printed first, and the status becomes the emulator's exit code;
 *   ASSERT  a non-zero byte is an assertion that held; zero is a failed one,
 *           which prints "ASSERT #<n> FAILED" (plus ": " and any pending text)
 *           and ends the run with status 2.
 * After an exit or a failed assertion the card ignores every write.
 *
 * Define QELP_TESTPORT_SLOT (1-7) before including this header, or on the
 * compiler's command line, to match the slot the emulator is given.
 */
#ifndef QELP_TESTPORT_H
#define QELP_TESTPORT_H

#ifndef QELP_TESTPORT_SLOT
#define QELP_TESTPORT_SLOT 7
#endif

#if QELP_TESTPORT_SLOT < 1 || QELP_TESTPORT_SLOT > 7
#error "QELP_TESTPORT_SLOT must be a slot number from 1 to 7"
#endif

#define QELP_TESTPORT_BASE (0xC080u + (QELP_TESTPORT_SLOT)*16u)
#define QELP_TESTPORT_LOG (*(volatile unsigned char*)(QELP_TESTPORT_BASE + 0u))
#define QELP_TESTPORT_EXIT (*(volatile unsigned char*)(QELP_TESTPORT_BASE + 1u))
#define QELP_TESTPORT_ASSERT (*(volatile unsigned char*)(QELP_TESTPORT_BASE + 2u))

/* Appends one character to the current line (CR or LF ends the line). */
#define qelp_log_char(c) (QELP_TESTPORT_LOG = (unsigned char)(c))

/* Appends a NUL-terminated string to the current line. */
#define qelp_log_str(s)                            \
  do {                                             \
    const char* qelp_p_ = (s);                     \
    while (*qelp_p_ != '\0') {                     \
      QELP_TESTPORT_LOG = (unsigned char)*qelp_p_; \
      ++qelp_p_;                                   \
    }                                              \
  } while (0)

/* Appends a string and ends the line. */
#define qelp_log_line(s)      \
  do {                        \
    qelp_log_str(s);          \
    QELP_TESTPORT_LOG = 0x0D; \
  } while (0)

/* Records an assertion: it holds when cond is non-zero (of any width). */
#define qelp_assert(cond) (QELP_TESTPORT_ASSERT = (unsigned char)((cond) ? 1 : 0))

/* Ends the run with a status of 0-255; a larger status reaches the port as
 * its low byte (300 exits with 44), so keep failure codes below 256. Does
 * not return: the emulator stops the machine at the end of the current frame. */
#define qelp_exit(status)                         \
  do {                                            \
    QELP_TESTPORT_EXIT = (unsigned char)(status); \
    for (;;) {                                    \
    }                                             \
  } while (0)

#endif /* QELP_TESTPORT_H */
