qelp_fuzz_target(fuzz_a2r LIBS qelp_acquire qelp_media)
