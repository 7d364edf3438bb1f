qelp_fuzz_target(fuzz_ssi263 LIBS qelp_audio)
