qelp_fuzz_target(fuzz_records LIBS qelp_core)
