qelp_fuzz_target(fuzz_telnet LIBS qelp_cards)
