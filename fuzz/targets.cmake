# libFuzzer targets, one per untrusted input. Included at the end of the top-level directory by
# fuzz/project_hook.cmake, which fuzz/run.sh injects: clang, address and undefined-behaviour
# sanitizers, and coverage instrumentation on every kestrova source (-fsanitize=fuzzer-no-link).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang (libFuzzer); run fuzz/run.sh")
endif()

set(KESTROVA_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# kestrova_fuzz_target(<name> LIBS <targets...>): fuzz/targets/<name>.cpp, written to build/fuzz/fuzz/.
function(kestrova_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${KESTROVA_FUZZ_DIR}/targets/${name}.cpp)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${name} PRIVATE ${KESTROVA_FUZZ_DIR}/support)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kestrova_settings)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

kestrova_fuzz_target(json_reader_fuzz LIBS kestrova::core)
kestrova_fuzz_target(outcome_fuzz LIBS kestrova::core)
kestrova_fuzz_target(command_line_fuzz LIBS kestrova_cli)
kestrova_fuzz_target(query_encoding_fuzz LIBS kestrova::core)
kestrova_fuzz_target(multipart_fuzz LIBS kestrova::core)
