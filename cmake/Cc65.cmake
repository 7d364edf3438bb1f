# Build-time 6502 fixtures assembled or compiled with the cc65 tools.
find_program(QELP_CA65 ca65 REQUIRED)
find_program(QELP_LD65 ld65 REQUIRED)
find_program(QELP_CL65 cl65 REQUIRED)

# qelp_ca65_binary(<name> OUTPUT <file> CONFIG <ld65 cfg> SOURCES <.s files>...
#                  [INCLUDES <dirs>...] [DEPENDS <files>...])
# Assembles each source with ca65 and links them with ld65 into <file>.
# Adds a target <name> that builds it.
function(qelp_ca65_binary name)
  cmake_parse_arguments(ARG "" "OUTPUT;CONFIG" "SOURCES;INCLUDES;DEPENDS;ASFLAGS" ${ARGN})
  set(objects)
  set(includes)
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND includes -I ${dir})
  endforeach()
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(base ${src} NAME_WE)
    get_filename_component(abs ${src} ABSOLUTE)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}_${base}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${QELP_CA65} ${includes} ${ARG_ASFLAGS} -o ${obj} ${abs}
      DEPENDS ${abs} ${ARG_DEPENDS}
      COMMENT "ca65 ${src}" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  get_filename_component(cfg ${ARG_CONFIG} ABSOLUTE)
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${QELP_LD65} -C ${cfg} -o ${ARG_OUTPUT} ${objects}
    DEPENDS ${objects} ${cfg}
    COMMENT "ld65 ${name}" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${ARG_OUTPUT})
endfunction()

# qelp_cl65_program(<name> OUTPUT <file> TARGET <apple2|apple2enh> SOURCES <files>...
#                   [FLAGS <extra cl65 flags>...] [DEPENDS <files>...])
# Compiles and links a guest program with cl65. The sources are copied into a
# work folder first, because cl65 writes its intermediate files beside them.
# Adds a target <name>.
function(qelp_cl65_program name)
  cmake_parse_arguments(ARG "" "OUTPUT;TARGET" "SOURCES;FLAGS;DEPENDS" ${ARGN})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.work)
  file(MAKE_DIRECTORY ${work})
  set(abs_sources)
  set(work_sources)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(file ${src} NAME)
    list(APPEND abs_sources ${abs})
    list(APPEND work_sources ${work}/${file})
  endforeach()
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E copy ${abs_sources} ${work}
    COMMAND ${QELP_CL65} -t ${ARG_TARGET} ${ARG_FLAGS} -o ${ARG_OUTPUT} ${work_sources}
    WORKING_DIRECTORY ${work}
    DEPENDS ${abs_sources} ${ARG_DEPENDS}
    COMMENT "cl65 ${name}" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
