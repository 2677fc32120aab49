# Shared helpers for the engine's layers, the programs, the tests and the benchmarks.
# Files of the project are named from OrvaneDB_SOURCE_DIR and
# OrvaneDB_BINARY_DIR (never CMAKE_SOURCE_DIR or CMAKE_BINARY_DIR, which are
# a parent project's when one adds this one with add_subdirectory).

if(VX_WERROR)
  set(VX_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
else()
  set(VX_WARNINGS -Wall -Wextra -Wno-unused-parameter)
endif()

# GCC 12 at -O3 (the Release configuration) reports overlaps and
# out-of-bounds accesses inside libstdc++'s string and vector code that
# cannot happen (its -Wrestrict, -Warray-bounds and -Wstringop-overread
# false positives, mended in GCC 13). -Wrestrict fires on plain string
# concatenation ("x" + std::move(s)), which the SQL layers use throughout, so
# it is left to clang and the sanitizer builds everywhere; the engine's own
# code is kept clear of the other two (but see VX_PCH below). The test programs, which build many
# such strings and vectors and run under AddressSanitizer in the sanitizer
# configuration, leave all three (and -Wstringop-overflow, which fires the
# same way at the -Og they are built at) to it there.
set(VX_TEST_WARNINGS ${VX_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VX_WARNINGS $<$<CONFIG:Release>:-Wno-restrict>)
  list(APPEND VX_TEST_WARNINGS $<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-array-bounds>
       $<$<CONFIG:Release>:-Wno-stringop-overread> $<$<CONFIG:Release>:-Wno-stringop-overflow>)
endif()

# Test programs are built at -Og in the Release configuration: the engine
# libraries they test keep -O3, while the test code itself (large tables of
# cases, many small functions) compiles in a sixth less processor time than
# at -O1, and GCC's flow warnings (values maybe used uninitialised) still run
# over it, as they do not at -O0.
set(VX_TEST_OPTIMIZE $<$<CONFIG:Release>:-Og>)
# A precompiled header of the standard library, made once for the engine
# libraries (cmake/vxStdPch.h), and one with GoogleTest added, made once for
# the test programs: the compiler spends most of a source file's time
# reading them. A compiler cache cannot
# reuse objects built against one, so it is off by default where a launcher
# such as ccache is configured; builds without it still compile every
# source as it is, which keeps the sources' own includes complete.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(vx_pch_default OFF)
else()
  set(vx_pch_default ON)
endif()
option(VX_PCH "Precompile the standard headers (and GoogleTest for the test programs)" ${vx_pch_default})
# With the standard headers precompiled, GCC 12 inlines string copies
# differently and reports the same impossible bounds in the engine's code as
# well; builds without VX_PCH (every build through a compiler cache) and
# clang keep checking them.
if(VX_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VX_WARNINGS $<$<CONFIG:Release>:-Wno-array-bounds> $<$<CONFIG:Release>:-Wno-stringop-overread>
       $<$<CONFIG:Release>:-Wno-stringop-overflow>)
endif()

# Every program and library links with lld where it is installed
# (scripts/install-deps.sh installs it): GNU ld takes about twice as long
# over the engine's static libraries, and three to six times as long over
# the fuzz build's sanitized objects with their line tables.
find_program(VX_LLD ld.lld)
option(VX_LINK_LLD "Link with lld" ON)
# lld writes its output through a mapping of the file by default, so a disk
# that fills during the link kills it with a bus error; written out in plain
# writes, the failure says "No space left on device".
if(VX_LINK_LLD AND VX_LLD)
  add_link_options(-fuse-ld=lld LINKER:--no-mmap-output-file)
  # Functions marked [[gnu::hot]] (the per-probe path of an index nested
  # loop) are laid out together, and the compiler's cold parts apart from
  # them, as GNU ld lays them out: lld otherwise keeps every object's text
  # in one piece, so a path through many units is spread over the program.
  add_link_options(LINKER:-z,keep-text-section-prefix)
endif()

# Unity (jumbo) build: sources of a library or program are compiled in
# batches, one translation unit per batch (cmake/VxUnityGroups.cmake), so the
# engine's headers are read and their templates instantiated once per batch
# instead of once per file. A whole build from scratch (CI, scripts/test.sh)
# takes much less processor time; a developer editing one file recompiles
# its whole batch, so it is off by default. Sources of one batch must not
# clash: helpers in anonymous namespaces, static functions and macros a file
# defines for itself keep distinct names across it; a source that would is
# left in no batch and compiles alone.
option(VX_UNITY "Compile the sources of each target in batches (unity build)" OFF)
if(VX_UNITY)
  set(CMAKE_UNITY_BUILD ON)
endif()
# vx_unity_group(<folder> <batch> <sources>...): <folder> is the one whose
# CMakeLists.txt adds the sources to their targets; paths from the
# project's own folder (OrvaneDB_SOURCE_DIR: the project may be added to
# another one, whose folder is the top of the build).
function(vx_unity_group dir batch)
  # Folders this configuration leaves out (tests, benchmarks) have no targets.
  if(NOT dir IN_LIST vx_unity_dirs)
    return()
  endif()
  list(TRANSFORM ARGN PREPEND ${OrvaneDB_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} DIRECTORY ${OrvaneDB_SOURCE_DIR}/${dir} PROPERTIES UNITY_GROUP ${batch})
endfunction()
# vx_unity_batches(): after every target is defined, the batches above.
function(vx_unity_batches)
  if(NOT VX_UNITY)
    return()
  endif()
  set(vx_unity_dirs "")
  foreach(dir ${ARGN})
    if(IS_DIRECTORY ${OrvaneDB_BINARY_DIR}/${dir})
      list(APPEND vx_unity_dirs ${dir})
    endif()
  endforeach()
  include(${OrvaneDB_SOURCE_DIR}/cmake/VxUnityGroups.cmake)
  foreach(dir ${vx_unity_dirs})
    get_property(targets DIRECTORY ${OrvaneDB_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      set_property(TARGET ${t} PROPERTY UNITY_BUILD_MODE GROUP)
    endforeach()
  endforeach()
endfunction()

# vx_test_program(<target>): what every test program shares (warnings,
# optimisation, support folder, precompiled header).
function(vx_test_program exe)
  target_compile_options(${exe} PRIVATE ${VX_TEST_WARNINGS} ${VX_TEST_OPTIMIZE})
  target_include_directories(${exe} PRIVATE ${OrvaneDB_SOURCE_DIR}/tests/support)
  if(VX_PCH)
    target_include_directories(${exe} PRIVATE ${OrvaneDB_SOURCE_DIR}/cmake)
    # One header for every test program: they share their compile options.
    # GCC takes it also where a program defines macros of its own (paths of
    # the programs it starts), which the header never reads; clang refuses
    # a header made without them, so there each program makes its own.
    get_property(owner GLOBAL PROPERTY VX_TEST_PCH_OWNER)
    if(owner AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_precompile_headers(${exe} REUSE_FROM ${owner})
    else()
      target_precompile_headers(${exe} PRIVATE ${OrvaneDB_SOURCE_DIR}/tests/support/vxTestPch.h)
      set_property(GLOBAL PROPERTY VX_TEST_PCH_OWNER ${exe})
    endif()
  endif()
endfunction()

if(VX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every engine layer is a static library; all of them are tracked so the
# shared library KelOrvane can be assembled from them.
set_property(GLOBAL PROPERTY VX_ENGINE_LAYERS "")

# vx_layer(<target> DIR <folder> [DEPS <targets>...] [PUBLIC_LIBS <libs>...] [EXCLUDE <subfolders>...]
#          [OWN_PCH])
# Sources are every .cpp under the folder but those of the EXCLUDE
# subfolders (layers of their own); headers are included by file name.
# The layers share one precompiled header (the first layer's), made with the
# same options; a layer compiled with options of its own (OWN_PCH) makes its
# own, as a compiler refuses a header made with other code generation options.
function(vx_layer target)
  cmake_parse_arguments(A "OWN_PCH" "DIR" "DEPS;PUBLIC_LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  foreach(sub ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${A_DIR}/${sub}/")
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${A_DIR})
  # The headers are C++20: a program of another project that includes them
  # compiles as C++20 too.
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE ${VX_WARNINGS})
  if(VX_PCH)
    get_property(owner GLOBAL PROPERTY VX_LAYER_PCH_OWNER)
    if(owner AND NOT A_OWN_PCH)
      target_precompile_headers(${target} REUSE_FROM ${owner})
    else()
      target_precompile_headers(${target} PRIVATE ${OrvaneDB_SOURCE_DIR}/cmake/vxStdPch.h)
      if(NOT owner)
        set_property(GLOBAL PROPERTY VX_LAYER_PCH_OWNER ${target})
      endif()
    endif()
  endif()
  target_link_libraries(${target} PUBLIC ${A_DEPS} ${A_PUBLIC_LIBS})
  if(VX_C_ALLOCATOR)
    target_compile_definitions(${target} PUBLIC VX_C_ALLOCATOR=1)
  endif()
  set_property(GLOBAL APPEND PROPERTY VX_ENGINE_LAYERS ${target})
endfunction()

# vx_tests(<layer label> DIR <folder> LIBS <targets>...)
# One test executable per layer, made of every .cpp in the folder; each test
# carries the layer's label so `ctest -L <layer>` runs one layer.
function(vx_tests label)
  cmake_parse_arguments(A "" "DIR" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe test_${label})
  add_executable(${exe} ${srcs})
  vx_test_program(${exe})
  target_link_libraries(${exe} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # A test's time limit guards against a hang. ctest's --timeout is sized
  # for optimised code; under the sanitizers or without optimisation the
  # heaviest tests take over ten times their Release time (the full-text
  # postings test that crosses a million waiting bits: 25 s in Release,
  # 330 s of processor time and 615 s of wall time under AddressSanitizer
  # beside other work), so there each test has a limit of its own, which
  # the command line's does not replace.
  set(limit)
  if(VX_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(limit TIMEOUT 1800)
  endif()
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${label} ${limit}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
