# Helpers shared by every library, program, test and benchmark of the tree.

# ov_shared_library(<target> OUTPUT <name> VERSION <x.y.z> SOVERSION <n>
#                   EXPORTS <fragment>... SOURCES <file>...)
# A deliverable. The sources compile once into the object library
# <target>_objs (tests link it to reach internals); the shared library links
# those objects with SONAME, hidden visibility and a version script made of
# the EXPORTS fragments: each fragment holds lines of a version script's
# global section, e.g. "GetLibVersion;" or extern "C++" { torVan::*; };
# (globs stay unquoted: a quoted name matches only literally).
# Add dependencies with target_link_libraries(<target>_objs PUBLIC ...).
function(ov_shared_library target)
  cmake_parse_arguments(A "" "OUTPUT;VERSION;SOVERSION" "EXPORTS;SOURCES" ${ARGN})
  if(NOT A_OUTPUT)
    set(A_OUTPUT ${target})
  endif()
  if(NOT A_VERSION)
    set(A_VERSION 1.0.0)
  endif()
  if(NOT A_SOVERSION)
    set(A_SOVERSION 1)
  endif()
  add_library(${target}_objs OBJECT ${A_SOURCES})
  set_target_properties(${target}_objs PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
  add_library(${target} SHARED)
  target_link_libraries(${target} PUBLIC ${target}_objs)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${A_OUTPUT}
    VERSION ${A_VERSION}
    SOVERSION ${A_SOVERSION}
    LINKER_LANGUAGE CXX
    INSTALL_RPATH "$ORIGIN")
  if(A_EXPORTS)
    set(body "")
    foreach(frag ${A_EXPORTS})
      get_filename_component(abs ${frag} ABSOLUTE)
      file(READ ${abs} text)
      string(APPEND body "  /* ${frag} */\n${text}\n")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
    endforeach()
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    file(WRITE ${map}.tmp "{\n global:\n${body} local:\n  *;\n};\n")
    file(COPY_FILE ${map}.tmp ${map} ONLY_IF_DIFFERENT)
    target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# ov_gtest(<target> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s]
#          [DATA_DIR dir])   (DATA_DIR defaults to ./data beside the caller)
# One process per test case (gtest_discover_tests); the shared test main
# moves each process into a fresh temporary working directory.
function(ov_gtest target)
  if(NOT OV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;DATA_DIR" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT A_DATA_DIR)
    set(A_DATA_DIR ${CMAKE_CURRENT_SOURCE_DIR}/data)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} ov_gtest_main GTest::gtest GTest::gmock)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_RPATH "${OV_LIB_DIR}")
  target_compile_definitions(${target} PRIVATE
    OV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OV_TEST_DATA_DIR="${A_DATA_DIR}")
  set(env
    "POCL_CACHE_DIR=${CMAKE_BINARY_DIR}/pocl-cache"
    "OV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ${A_ENV})
  # gtest_discover_tests keeps only the first entry of a list-valued
  # ENVIRONMENT property, so the environment is set by a launcher instead
  # (used for discovery and for every test run).
  set_target_properties(${target} PROPERTIES
    CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${env}")
  set(labels ${A_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
endfunction()

# ov_bench(<target> SOURCES ... [LIBS ...]): a Google Benchmark program,
# built but never run by ctest.
function(ov_bench target)
  if(NOT OV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
    BUILD_RPATH "${OV_LIB_DIR}")
endfunction()

# ov_embed_text(<out-var> <cpp-symbol> <file>): turns a text file (an OpenCL
# kernel, a table) into a generated .cpp defining
#   extern const char <cpp-symbol>[];  and  extern const unsigned long <cpp-symbol>_size;
# so kernels stay in .cl files.
function(ov_embed_text out symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.cpp)
  add_custom_command(OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${gen} -DSYM=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
    DEPENDS ${abs} ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
    COMMENT "Embedding ${file}")
  set(${out} ${gen} PARENT_SCOPE)
endfunction()
