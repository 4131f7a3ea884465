# Every target of the tree, the tests, benchmarks, tools and fuzz targets
# included: a dropped castrel::Error or Result ([[nodiscard]]) fails the build.
add_compile_options(-Werror=unused-result)

# castrel_library(<name> SOURCES ... [DEPS ...])
#   A static library of one component; include paths are rooted at src/.
function(castrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The compile settings every test translation unit shares, the precompiled
# header's own compile included (GCC uses a precompiled header only when the
# options it was built with match).
#   In an optimised tree the tests' own code is glue around the product's
#   libraries, which keep their -O2: compiled without optimisation and with
#   line tables only, a test object costs about half as much, and the code
#   under test, its libraries and the castrel binary, is built as shipped.
function(_castrel_test_settings target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # -fopenmp: the picture tests inherit it from ImageMagick's flags, and a
  # precompiled header built without it is refused there (it defines
  # _OPENMP); elsewhere it changes nothing, as no test code uses OpenMP.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -fopenmp
    $<$<NOT:$<CONFIG:Debug>>:-O0> $<$<CONFIG:RelWithDebInfo>:-g1>)
  # No path of the trees here (test_support/build_dirs.h has them): the flags
  # and the precompiled header stay the same in any folder, so a compiler
  # cache serves a fresh clone elsewhere.
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock castrel_test_main
    fmt::fmt nlohmann_json::nlohmann_json castrel_test_support)
endfunction()

# The headers nearly every test parses (the test framework, JSON, fmt and the
# standard library), precompiled once per tree: parsing them was about a
# third of a test object's compile.
function(_castrel_test_pch)
  add_library(castrel_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/test_support/precompiled.cc)
  _castrel_test_settings(castrel_test_pch)
  target_precompile_headers(castrel_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <gmock/gmock.h> <gtest/gtest.h>)
endfunction()

# castrel_test(<name> SOURCES ... [DEPS ...] [LABELS unit|integration] [TIMEOUT s] [COST s] [WHOLE])
#   One GoogleTest binary; cases are discovered when ctest runs, not at build time.
#   COST is a case's usual run time in seconds: a fresh tree has no timings
#   of its own, and ctest starts the costliest cases first so that a long
#   one does not begin last and run alone.
#   WHOLE: the binary is one ctest case named after it, for suites whose
#   cases share one costly set-up (run a single case with --gtest_filter).
function(castrel_test name)
  cmake_parse_arguments(ARG "WHOLE" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  if(NOT TARGET castrel_test_pch)
    _castrel_test_pch()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  _castrel_test_settings(${name})
  target_precompile_headers(${name} REUSE_FROM castrel_test_pch)
  if(ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
                                             SKIP_RETURN_CODE 77)
    return()
  endif()
  # Skipped by exit status (tests/test_support/test_main.cc), never by output:
  # GoogleTest prints "[  SKIPPED ]" for the cases of a fixture whose set-up
  # failed, and ctest would report that failure as a skip. The expression
  # replaces the one gtest_discover_tests sets and matches no output.
  # NO_PRETTY_VALUES: a parameterised case's ctest name is its GoogleTest
  # name, which its suite's name generator makes readable, so ctest -R and
  # --gtest_filter take the same text.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
               SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "^castrel: skipping is said by the exit status$"
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# castrel_proto_library(<name> PROTOS ... [GRPC] [DEPS ...])
#   Generates C++ for the given .proto files (paths relative to proto/) into the
#   build tree; generated sources are rebuilt only when their .proto changes.
#   GRPC adds the service stubs: pass it only for files that declare a service,
#   since empty stub files still cost a compile of the gRPC headers each.
function(castrel_proto_library name)
  cmake_parse_arguments(ARG "GRPC" "" "PROTOS;DEPS" ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/gen)
  set(srcs)
  foreach(p ${ARG_PROTOS})
    get_filename_component(dir ${p} DIRECTORY)
    get_filename_component(base ${p} NAME_WE)
    set(stem ${out}/${dir}/${base})
    set(outputs ${stem}.pb.cc ${stem}.pb.h)
    set(args --cpp_out=${out})
    if(ARG_GRPC)
      list(APPEND outputs ${stem}.grpc.pb.cc ${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND protobuf::protoc -I ${PROJECT_SOURCE_DIR}/proto ${args} ${PROJECT_SOURCE_DIR}/proto/${p}
      DEPENDS ${PROJECT_SOURCE_DIR}/proto/${p} protobuf::protoc
      COMMENT "protoc ${p}"
      VERBATIM)
    list(APPEND srcs ${stem}.pb.cc)
    if(ARG_GRPC)
      list(APPEND srcs ${stem}.grpc.pb.cc)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${name} PUBLIC PkgConfig::GRPCPP)
  endif()
endfunction()

# castrel_add_subfolders(): adds every sub-folder of the current directory that
# has a CMakeLists.txt, in name order, so components plug in by existing.
macro(castrel_add_subfolders)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child ${_children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# castrel_embed_file(<target> <file> <symbol>)
#   Builds the file's bytes into <target> as
#   `extern const std::string_view castrel::<symbol>`; rebuilt when the file changes.
function(castrel_embed_file target file symbol)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${abs} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
