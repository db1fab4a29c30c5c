# quillmere_unit_tests(<target> <folder> LIBS <libs...>)
# Builds every *_test.cc of <folder> (tests live beside what they test) into one
# GoogleTest binary and registers each test case with CTest.
function(quillmere_unit_tests target folder)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  if(NOT QUILLMERE_TESTS)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*_test.cc")
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# quillmere_library_sources(<var> <folder>): every .cc of <folder> that is part
# of the library: no test, no program entry (main.cc), no test support
# (testing/).
function(quillmere_library_sources var folder)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${folder}/*.cc")
  list(FILTER all EXCLUDE REGEX "(_test\\.cc|/main\\.cc|/testing/.*)$")
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# quillmere_testing_sources(<var> <folder>): the test support of <folder>
# (every .cc under <folder>/testing/ that is not a test).
function(quillmere_testing_sources var folder)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${folder}/testing/*.cc")
  list(FILTER all EXCLUDE REGEX "_test\\.cc$")
  set(${var} ${all} PARENT_SCOPE)
endfunction()
