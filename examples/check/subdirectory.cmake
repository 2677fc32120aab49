# A project of one's own (examples/consumer/) that adds this one with
# add_subdirectory and links KelOrvane, checked cheaply enough for every
# test run (ctest -L examples; cmake -P with the -D values below):
#  1. it configures, with the unity build and the precompiled header on so
#     that the paths of both are followed;
#  2. (Ninja) its default build holds the engine's libraries, KelOrvane and
#     the program, and none of the tests, benchmarks, fuzz targets, programs
#     or examples of this project, and compiles without -Werror;
#  3. the first layer builds (the precompiled header, the unity batches) and
#     (Ninja) the program compiles against the headers KelOrvane brings.
# The link of such a program over the whole engine is checked by the
# example programs of the main build, which link KelOrvane the same way;
# -DFULL=ON also builds the consumer's program (the whole engine again) and
# runs it.
#   -DROOT=<this project's folder> -DWORK=<a folder for the build: each
#   check builds in a new folder of its own inside, so that test runs side
#   by side in one build tree do not build into each other's folder; it is
#   removed when the check passes, kept with -DFULL=ON>
#   -DGENERATOR=<generator> -DCXX=<C++ compiler> -DCC=<C compiler>
#   [-DBUILD_TYPE=<configuration>] [-DFULL=ON]
cmake_minimum_required(VERSION 3.20)
foreach(v ROOT WORK GENERATOR CXX CC)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "subdirectory.cmake needs -D${v}=...")
  endif()
endforeach()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE Release)
endif()

# Runs a command; its output in run_output, a failure ends the check.
function(vx_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

string(TIMESTAMP start "%s")
string(RANDOM LENGTH 12 run)
set(WORK "${WORK}/${start}-${run}")
file(REMOVE_RECURSE ${WORK})
vx_run("Configuring the consumer project" ${CMAKE_COMMAND} -S ${ROOT}/examples/consumer -B ${WORK}
       -G ${GENERATOR} -DORVANE_DIR=${ROOT} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CXX}
       -DCMAKE_C_COMPILER=${CC} -DVX_UNITY=ON -DVX_PCH=ON)

if(GENERATOR STREQUAL "Ninja")
  # The commands of the default build ("all"), up to date or not.
  vx_run("Listing the default build" ${CMAKE_COMMAND} --build ${WORK} -- -t commands all)
  foreach(folder tests bench fuzz app examples)
    if(run_output MATCHES "orvane/${folder}/")
      message(FATAL_ERROR "The default build of a project that adds this one builds its ${folder}/:\n${run_output}")
    endif()
  endforeach()
  # Another compiler may warn of more: the engine's warnings stay warnings.
  string(FIND "${run_output}" "-Werror" at)
  if(at GREATER_EQUAL 0)
    message(FATAL_ERROR "A project that adds this one compiles the engine with -Werror:\n${run_output}")
  endif()
  foreach(expected "orvane/engine/CMakeFiles/vxplatform.dir/Unity/" "-o orvane/engine/libKelOrvane.so" "-o shop")
    string(FIND "${run_output}" "${expected}" at)
    if(at LESS 0)
      message(FATAL_ERROR "The default build of a project that adds this one lacks \"${expected}\":\n${run_output}")
    endif()
  endforeach()
endif()

vx_run("Building the first layer" ${CMAKE_COMMAND} --build ${WORK} --target vxplatform --parallel 2)

if(GENERATOR STREQUAL "Ninja")
  vx_run("Listing the targets" ${CMAKE_COMMAND} --build ${WORK} -- -t targets all)
  string(REGEX MATCH "CMakeFiles/shop\\.dir/[^:\n]*example_inprocess\\.cpp\\.o" object "${run_output}")
  if(NOT object)
    message(FATAL_ERROR "No object file of the program in:\n${run_output}")
  endif()
  vx_run("Compiling the program" ${CMAKE_COMMAND} --build ${WORK} --target ${object} --parallel 2)
endif()

if(FULL)
  vx_run("Building the program" ${CMAKE_COMMAND} --build ${WORK} --target shop --parallel 2)
  vx_run("Running the program" ${WORK}/shop ${WORK}/shop-db)
  message(STATUS "The program printed:\n${run_output}")
endif()

string(TIMESTAMP end "%s")
math(EXPR seconds "${end} - ${start}")
if(NOT FULL)
  file(REMOVE_RECURSE ${WORK})
endif()
message(STATUS "A project that adds this one: configured and checked in ${seconds} s (in ${WORK})")
