/* Prints lines every way a guest may end them: CR, LF, CR LF (one line end),
 * LF CR (two), Apple high-bit text, an empty line, and a last line with no
 * line end at all, which the exit must still print. */
#include "qelp_testport.h"

static void logHighBit(const char* s) {
  while (*s != '\0') {
    qelp_log_char(*s | 0x80);
    ++s;
  }
}

int main(void) {
  qelp_log_line("HELLO FROM THE TEST PORT");
  qelp_log_str("ended by LF\n");
  qelp_log_str("ended by CR LF\r\n");
  qelp_log_str("ended by LF CR\n\r");
  logHighBit("HIGH-BIT TEXT\r");
  qelp_log_char('\r');
  qelp_log_str("last line, no line end");
  qelp_exit(0);
  return 0;
}
