qelp_fuzz_target(fuzz_zip LIBS qelp_acquire)
