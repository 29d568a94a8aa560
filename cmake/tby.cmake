# tby_library(NAME SOURCES ... DEPS ...): one shared library per module.
function(tby_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tby_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest,
# one CTest entry per test case so that ctest -j runs them in parallel.
function(tby_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    TBY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TBY_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()

# tby_module(NAME DEPS ... [TEST_DEPS ...] [NIMBREL]): an application module
# laid out as app/<NAME>/: every *.cc but the tests goes into the shared
# library tby_<NAME>, and each *_test.cc becomes a test binary named after its
# file, labelled NAME. NIMBREL: the tests start nimbrel through the shared
# fixture, so they link it and wait for the program to be built.
function(tby_module name)
  cmake_parse_arguments(ARG "NIMBREL" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_(test|bench)\\.cc$")
  tby_library(tby_${name} SOURCES ${sources} DEPS ${ARG_DEPS})

  set(test_deps tby_${name} ${ARG_TEST_DEPS})
  if(ARG_NIMBREL)
    list(APPEND test_deps tby_testing)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    tby_test(${test_name} SOURCES ${test_source} DEPS ${test_deps} LABELS ${name})
    if(ARG_NIMBREL AND TARGET nimbrel)
      add_dependencies(${test_name} nimbrel)
    endif()
  endforeach()
endfunction()
