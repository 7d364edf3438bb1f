# Build-time Z80 fixtures assembled with z80asm (guests of the Z80 cards).
find_program(QELP_Z80ASM z80asm REQUIRED)

# qelp_z80asm_binary(<name> OUTPUT <file> SOURCES <.z80 files>...)
# Assembles the sources with z80asm into the raw binary <file> (the sources'
# folders are searched for their includes). Adds a target <name> that builds it.
function(qelp_z80asm_binary name)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES;DEPENDS" ${ARGN})
  set(sources)
  set(includes)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    list(APPEND sources ${abs})
    list(APPEND includes -I ${dir})
  endforeach()
  list(REMOVE_DUPLICATES includes)
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${QELP_Z80ASM} ${includes} -o ${ARG_OUTPUT} ${sources}
    DEPENDS ${sources} ${ARG_DEPENDS}
    COMMENT "z80asm ${name}" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
