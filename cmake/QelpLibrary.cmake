# qelp_library(<folder> [DEPENDS <libs>...] [EXCLUDE <sources>...])
# Builds one static library, qelp_<folder>, from every .cpp in the folder
# but those named in EXCLUDE (which the folder builds into a library of their
# own), with libFuzzer's coverage instrumentation in a fuzz build. A folder
# without sources yet becomes an interface library so that dependants can
# name it before it has code.
function(qelp_library folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS;EXCLUDE" ${ARGN})
  set(target qelp_${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(source IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} Threads::Threads)
    target_compile_options(${target} PRIVATE ${QELP_COVERAGE_OPTIONS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPENDS} Threads::Threads)
  endif()
endfunction()
