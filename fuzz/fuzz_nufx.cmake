qelp_fuzz_target(fuzz_nufx LIBS qelp_acquire)
