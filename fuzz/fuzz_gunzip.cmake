qelp_fuzz_target(fuzz_gunzip LIBS qelp_acquire)
