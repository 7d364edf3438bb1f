qelp_fuzz_target(fuzz_woz LIBS qelp_media)
