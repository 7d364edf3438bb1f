// qelp_headless: the command-line entry point.

#include "frontend/HeadlessMain.h"

int main(int argc, char** argv) { return qelp::headlessMain(argc, argv); }
