# Helpers shared by every library, program, test, fuzz target and benchmark
# of the tree.
#
# How a library folder is laid out and registered (follow this in new code):
#
#   mylib/CMakeLists.txt
#     ov_shared_library(MyLib OUTPUT MyLib VERSION 1.0.0 SOVERSION 1
#       PUBLIC_INCLUDE include                 # what hosts and other libraries see
#       INTERNAL_INCLUDE src src/wire          # PRIVATE; tests reach it via MyLib_internal
#       EXPORTS exports/*.syms  SOURCES ...)
#     target_link_libraries(MyLib_objs PUBLIC <deps hosts need> PRIVATE <others>)
#     ov_library_subdirs()                     # adds tests/, fuzz/, bench/ when present
#   mylib/tests/CMakeLists.txt
#     ov_test_options(mylib_gvcp LABELS net TIMEOUT 180 LIBS gige_emulator)  # optional
#     ov_tests(mylib LIBS MyLib_internal)      # one program per test file
#   mylib/fuzz/CMakeLists.txt
#     ov_fuzz(mylib_fuzz_gvcp SOURCES fuzz_gvcp.cpp LIBS MyLib_internal CORPUS corpus/gvcp)
#   mylib/bench/CMakeLists.txt
#     ov_bench(mylib_bench SOURCES bench.cpp LIBS MyLib_internal)
#
# A static library (or one that is not a deliverable) follows the same rule
# with ov_internal_target(): public folder PUBLIC, internal folders through
# <target>_internal.

# ov_shared_library(<target> OUTPUT <name> VERSION <x.y.z> SOVERSION <n>
#                   [PUBLIC_INCLUDE <dir>...] [INTERNAL_INCLUDE <dir>...]
#                   [COMPONENT <install component>]
#                   EXPORTS <fragment>... SOURCES <file>...)
# A deliverable. The sources compile once into the object library
# <target>_objs; the shared library links those objects with SONAME, hidden
# visibility and a version script made of the EXPORTS fragments: each
# fragment holds lines of a version script's global section, e.g.
# "GetLibVersion;" or extern "C++" { torVan::*; };
# (globs stay unquoted: a quoted name matches only literally).
# PUBLIC_INCLUDE folders are all that consumers of <target> or <target>_objs
# see; INTERNAL_INCLUDE folders are private to the library and reach tests,
# fuzz targets and benchmarks only through the INTERFACE target
# <target>_internal (which also links the objects: link it instead of
# <target>_objs). Add dependencies with target_link_libraries(<target>_objs ...).
# The library installs as the component of its own name (the package
# component of cmake/OvPackage.cmake), or as COMPONENT: a stand-in installs
# with the library that needs it.
function(ov_shared_library target)
  cmake_parse_arguments(A "" "OUTPUT;VERSION;SOVERSION;COMPONENT"
    "EXPORTS;SOURCES;PUBLIC_INCLUDE;INTERNAL_INCLUDE" ${ARGN})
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
  ov_internal_target(${target}_objs NAME ${target}_internal
    PUBLIC_INCLUDE ${A_PUBLIC_INCLUDE} INTERNAL_INCLUDE ${A_INTERNAL_INCLUDE})
  if(NOT A_COMPONENT)
    set(A_COMPONENT ${target})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${A_COMPONENT})
endfunction()

# ov_internal_target(<lib> [NAME <name>] [PUBLIC_INCLUDE <dir>...]
#                    [INTERNAL_INCLUDE <dir>...])
# Gives <lib> (object or static library) its public include folders
# (PUBLIC) and its internal ones (PRIVATE), and creates the INTERFACE target
# <name> (default <lib>_internal) through which tests, fuzz targets and
# benchmarks reach the internal folders. For an object library the interface
# target also carries its object files.
function(ov_internal_target lib)
  cmake_parse_arguments(A "" "NAME" "PUBLIC_INCLUDE;INTERNAL_INCLUDE" ${ARGN})
  if(NOT A_NAME)
    set(A_NAME ${lib}_internal)
  endif()
  set(pub "")
  foreach(d ${A_PUBLIC_INCLUDE})
    get_filename_component(abs ${d} ABSOLUTE)
    list(APPEND pub ${abs})
  endforeach()
  set(priv "")
  foreach(d ${A_INTERNAL_INCLUDE})
    get_filename_component(abs ${d} ABSOLUTE)
    list(APPEND priv ${abs})
  endforeach()
  if(pub)
    target_include_directories(${lib} PUBLIC ${pub})
  endif()
  if(priv)
    target_include_directories(${lib} PRIVATE ${priv})
  endif()
  add_library(${A_NAME} INTERFACE)
  target_link_libraries(${A_NAME} INTERFACE ${lib})
  if(priv)
    target_include_directories(${A_NAME} INTERFACE ${priv})
  endif()
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "OBJECT_LIBRARY")
    # Object files reach only direct consumers of an object library.
    target_sources(${A_NAME} INTERFACE $<TARGET_OBJECTS:${lib}>)
  endif()
endfunction()

# ov_library_subdirs(): adds the calling library's tests/, fuzz/ and bench/
# folders when they hold a CMakeLists.txt (tests/ only with OV_BUILD_TESTS
# or OV_FUZZ, bench/ only with OV_BUILD_BENCH).
macro(ov_library_subdirs)
  if((OV_BUILD_TESTS) AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    add_subdirectory(tests)
  endif()
  if((OV_BUILD_TESTS OR OV_FUZZ) AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/CMakeLists.txt)
    add_subdirectory(fuzz)
  endif()
  if(OV_BUILD_BENCH AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/bench/CMakeLists.txt)
    add_subdirectory(bench)
  endif()
endmacro()

# Test, fuzz-replay and benchmark programs link with lld when it is there:
# each links every object of its library, and ld.bfd took two to three times
# as long for hundreds of programs.
find_program(OV_LLD ld.lld)
function(ov_program_link target)
  if(OV_LLD AND NOT OV_FUZZ)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# Test and fuzz-replay programs: besides lld, their own sources compile with
# OV_TEST_OPT (light optimisation: the code under test comes optimised from
# its library's objects) and, with OV_TEST_PCH, reuse the precompiled
# headers of testing/ov_test_pch.h. Hundreds of such programs made up half
# of the build time.
function(ov_test_program target)
  ov_program_link(${target})
  if(OV_TEST_OPT)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${OV_TEST_OPT}>)
  endif()
  if(TARGET ov_test_pch)
    # The precompiled file holds only if every program compiles with the
    # flags and definitions it was made with (some libraries add -fPIC).
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fPIC>)
    target_compile_definitions(${target} PRIVATE GTEST_HAS_PTHREAD=1)
    target_precompile_headers(${target} REUSE_FROM ov_test_pch)
    # Inline code of the precompiled OpenCV headers may call into it.
    target_link_libraries(${target} PRIVATE opencv_core)
    # The headers come precompiled; a compiler that cannot use the file
    # (or ccache's preprocessor run) reads them from their folders.
    target_include_directories(${target} SYSTEM PRIVATE ${OV_TEST_PCH_INCLUDES})
    get_target_property(srcs ${target} SOURCES)
    foreach(src ${srcs})
      if(src MATCHES "\\.c$")
        set_source_files_properties(${src} TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
endfunction()

# ov_gtest(<target> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s]
#          [WHOLE_TIMEOUT s] [DATA_DIR dir] [ONE_PROCESS])
# (DATA_DIR defaults to ./data beside the caller; ONE_PROCESS, or the option
# OV_WHOLE_TESTS for every program, also registers <target>.one_process:
# every test case of the program in one process, label "whole", timeout
# WHOLE_TIMEOUT or five times TIMEOUT, at most 900 s)
# One test program; one process per test case (gtest_discover_tests); the
# shared test main moves each process into a fresh temporary working
# directory. Libraries register their tests with ov_tests(), which calls
# this; use ov_gtest directly only for a program built from sources that
# live elsewhere.
function(ov_gtest target)
  if(NOT OV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "ONE_PROCESS" "TIMEOUT;WHOLE_TIMEOUT;DATA_DIR" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT A_DATA_DIR)
    set(A_DATA_DIR ${CMAKE_CURRENT_SOURCE_DIR}/data)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} ov_gtest_main GTest::gtest GTest::gmock)
  ov_test_program(${target})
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
    ${OV_SANITIZER_ENV}
    ${A_ENV})
  # gtest_discover_tests keeps only the first entry of a list-valued
  # ENVIRONMENT property, so the environment is set by a launcher instead
  # (used for discovery and for every test run).
  set_target_properties(${target} PROPERTIES
    CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${env}"
    OV_TEST_ENV "${env}")
  set(labels ${A_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
  # A whole program takes longer than one case.
  math(EXPR whole_timeout "${A_TIMEOUT} * 5")
  if(whole_timeout GREATER 900)
    set(whole_timeout 900)
  endif()
  if(A_WHOLE_TIMEOUT)
    set(whole_timeout ${A_WHOLE_TIMEOUT})
  endif()
  # scripts/test-whole.sh and scripts/mutant-sample.py run the program whole,
  # with ctest's launcher and folder: line 1 the folder, line 2 the time-out of
  # the whole run (the one ctest gives <program>.one_process), then the command.
  string(JOIN "\n" whole ${CMAKE_CURRENT_BINARY_DIR} ${whole_timeout} ${CMAKE_COMMAND} -E env ${env})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/whole/${target}.cmd
    CONTENT "${whole}\n$<TARGET_FILE:${target}>\n")
  if(A_ONE_PROCESS OR OV_WHOLE_TESTS)
    # A high cost makes ctest start a whole run early, so it does not
    # lengthen the tail of a parallel run.
    add_test(NAME ${target}.one_process COMMAND ${CMAKE_COMMAND} -E env ${env} $<TARGET_FILE:${target}>)
    set_tests_properties(${target}.one_process PROPERTIES
      LABELS "${labels};whole" TIMEOUT ${whole_timeout} COST 1000)
  endif()
endfunction()

# ov_test_options(<program> [SOURCES ...] [LIBS ...] [LABELS ...] [ENV ...]
#                 [DEPENDS <target>...] [TIMEOUT s] [WHOLE_TIMEOUT s]
#                 [ONLY_OWN_LIBS] [ONE_PROCESS] [OWN_ENV])
# Extras for one program of the next ov_tests() call in the same folder
# (<program> is the name ov_tests gives it). LABELS replace the default,
# the rest add to it; ONLY_OWN_LIBS links just these LIBS (a test that sees
# the library as a host does, through its public headers); ONE_PROCESS and
# WHOLE_TIMEOUT: see ov_gtest; OWN_ENV: started by hand, the program sets up ctest's environment
# itself (testing/ov_test_env.cpp; for a library found through
# LD_LIBRARY_PATH). DEPENDS names targets built before the program
# (programs the test runs); missing targets are skipped. Anything else
# (definitions, include folders) is set on the program afterwards with
# plain CMake, guarded by if(TARGET <program>).
macro(ov_test_options program)
  cmake_parse_arguments(_ovto "ONLY_OWN_LIBS;ONE_PROCESS;OWN_ENV" "TIMEOUT;WHOLE_TIMEOUT"
    "SOURCES;LIBS;LABELS;ENV;DEPENDS" ${ARGN})
  foreach(_k SOURCES LIBS LABELS ENV DEPENDS TIMEOUT WHOLE_TIMEOUT ONLY_OWN_LIBS ONE_PROCESS OWN_ENV)
    set(_ovt_${program}_${_k} ${_ovto_${_k}})
  endforeach()
endmacro()

# ov_tests(<prefix> LIBS <lib>... [LABELS ...] [ENV ...] [TIMEOUT s]
#          [DATA_DIR dir] [DEPENDS <target>...])
# Registers every test program of the calling folder, one per file:
#   test_<name>.cpp      -> <prefix>_<name>
#   <name>_test.cpp      -> <prefix>_<name>_test
#   gpu_test_<name>.cpp  -> <prefix>_gpu_<name>: labelled gpu, run with the
#                           test-only OpenCL loader that presents PoCL's
#                           device as a GPU, timeout 300 s
# Every program links LIBS (usually <library>_internal); LABELS default to
# "unit"; DATA_DIR defaults to ./data. ov_test_options() adds per-program
# sources, libraries, environment, labels, dependencies and timeouts.
function(ov_tests prefix)
  if(NOT OV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;DATA_DIR" "LIBS;LABELS;ENV;DEPENDS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gpu_test_*.cpp)
  list(REMOVE_DUPLICATES srcs)
  list(SORT srcs)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set(gpu OFF)
    if(stem MATCHES "^gpu_test_(.+)$")
      set(program ${prefix}_gpu_${CMAKE_MATCH_1})
      set(gpu ON)
    elseif(stem MATCHES "^test_(.+)$")
      set(program ${prefix}_${CMAKE_MATCH_1})
    else()
      set(program ${prefix}_${stem})
    endif()
    set(labels ${A_LABELS})
    set(timeout ${A_TIMEOUT})
    set(env ${A_ENV})
    set(deps ${A_DEPENDS} ${_ovt_${program}_DEPENDS})
    if(gpu)
      set(labels gpu)
      set(timeout 300)
      list(APPEND env "LD_LIBRARY_PATH=${OV_GPU_SHIM_DIR}" "OV_GPU_SHIM_DIR=${OV_GPU_SHIM_DIR}"
        "POCL_MAX_PTHREAD_COUNT=2")
      list(APPEND deps ov_opencl_gpu_shim)
    endif()
    if(_ovt_${program}_LABELS)
      set(labels ${_ovt_${program}_LABELS})
    endif()
    if(_ovt_${program}_TIMEOUT)
      set(timeout ${_ovt_${program}_TIMEOUT})
    endif()
    set(libs ${A_LIBS})
    if(_ovt_${program}_ONLY_OWN_LIBS)
      set(libs "")
    endif()
    set(extra "")
    if(A_DATA_DIR)
      list(APPEND extra DATA_DIR ${A_DATA_DIR})
    endif()
    if(timeout)
      list(APPEND extra TIMEOUT ${timeout})
    endif()
    if(_ovt_${program}_WHOLE_TIMEOUT)
      list(APPEND extra WHOLE_TIMEOUT ${_ovt_${program}_WHOLE_TIMEOUT})
    endif()
    if(labels)
      list(APPEND extra LABELS ${labels})
    endif()
    if(_ovt_${program}_ONE_PROCESS)
      list(APPEND extra ONE_PROCESS)
    endif()
    ov_gtest(${program} SOURCES ${src} ${_ovt_${program}_SOURCES}
      LIBS ${libs} ${_ovt_${program}_LIBS}
      ENV ${env} ${_ovt_${program}_ENV}
      ${extra})
    foreach(dep ${deps})
      if(TARGET ${dep})
        add_dependencies(${program} ${dep})
      endif()
    endforeach()
    if(gpu OR _ovt_${program}_OWN_ENV)
      # Started by hand, the program sets up ctest's environment itself.
      get_target_property(test_env ${program} OV_TEST_ENV)
      list(JOIN test_env "|" test_env)
      target_sources(${program} PRIVATE ${PROJECT_SOURCE_DIR}/testing/ov_test_env.cpp)
      target_compile_definitions(${program} PRIVATE "OV_TEST_ENV=\"${test_env}\"")
    endif()
  endforeach()
endfunction()

# ov_fuzz(<target> SOURCES ... [LIBS ...] CORPUS <dir>)
# A libFuzzer target: SOURCES define LLVMFuzzerTestOneInput (and optionally
# LLVMFuzzerInitialize) around one parser; CORPUS is the seed corpus kept in
# the tree beside it (<library>/fuzz/corpus/<name>/), one input per file.
# Reproducers of fixed faults stay in the corpus.
# - fuzz preset (OV_FUZZ, clang): builds the libFuzzer program
#   <build>/fuzz/<target>; scripts/check-sanitizers.sh runs each one for a
#   bounded time, and ctest replays its corpus (label "fuzz").
# - other builds: builds <target> with a small replay main instead and
#   registers the ctest entry fuzz.<target>, which feeds every corpus file
#   through the same function (seconds, no clang needed; under the asan
#   preset this is a sanitized replay).
# Every replay runs in an empty working folder with an empty TMPDIR and
# fails when either is not empty afterwards (cmake/OvFuzzReplay.cmake).
function(ov_fuzz target)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_CORPUS)
    message(FATAL_ERROR "ov_fuzz(${target}): CORPUS <dir> is required")
  endif()
  get_filename_component(corpus ${A_CORPUS} ABSOLUTE)
  if(OV_FUZZ)
    add_executable(${target} ${A_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${target}.corpus "${corpus}\n")
    if(TARGET ov_fuzz_all)
      add_dependencies(ov_fuzz_all ${target})
    endif()
    set(cmd $<TARGET_FILE:${target}> -runs=0 ${corpus})
  elseif(OV_BUILD_TESTS)
    add_executable(${target} ${A_SOURCES})
    target_link_libraries(${target} PRIVATE ov_fuzz_replay_main)
    ov_test_program(${target})
    set(cmd $<TARGET_FILE:${target}> ${corpus})
  else()
    return()
  endif()
  target_link_libraries(${target} PRIVATE ${A_LIBS})
  # ov_fuzz_tmp.h: the run's temporary folder.
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/testing)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
    BUILD_RPATH "${OV_LIB_DIR}")
  # From an empty working and temporary folder, which must stay empty.
  add_test(NAME fuzz.${target}
    COMMAND ${CMAKE_COMMAND} -E env ${OV_SANITIZER_ENV}
            ${CMAKE_COMMAND} -DRUN_DIR=${CMAKE_BINARY_DIR}/fuzz/replay/${target}
            -P ${CMAKE_SOURCE_DIR}/cmake/OvFuzzReplay.cmake -- ${cmd})
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 120)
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
  ov_program_link(${target})
  # ov_loopback.h: ports reserved for the servers a benchmark starts.
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/testing)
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
