# Build-time Z80 fixtures assembled with z80asm.
find_program(QELP_Z80ASM z80asm REQUIRED)

# qelp_z80asm_binary(<name> OUTPUT <file> SOURCES <.z80 files>...)
# Assembles the sources, in order, as one program with z80asm into the raw
# binary <file>. Adds a target <name> that builds it.
function(qelp_z80asm_binary name)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES" ${ARGN})
  set(abs_sources)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND abs_sources ${abs})
  endforeach()
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${QELP_Z80ASM} -o ${ARG_OUTPUT} ${abs_sources}
    DEPENDS ${abs_sources}
    COMMENT "z80asm ${name}" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
