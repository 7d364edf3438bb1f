/* Prints a line and returns to the system without writing an exit status:
 * the run must end on its budget. */
#include "qelp_testport.h"

int main(void) {
  qelp_log_line("RETURNING WITHOUT AN EXIT STATUS");
  return 0;
}
