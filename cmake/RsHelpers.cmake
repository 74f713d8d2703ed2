# Warnings, library and test helpers shared by every subsystem.

function(rs_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(RS_WERROR)
    # g++ 12 reports false -Wrestrict / -Wmaybe-uninitialized inside libstdc++ (std::string
    # concatenation, std::function) at -O2 and above: they stay warnings, not errors.
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=maybe-uninitialized)
    endif()
  endif()
endfunction()

# rs_library(NAME DEPS...) builds src/<dir>/*.cc into one static library.
function(rs_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${dir}/*.cc"
                                    "${CMAKE_SOURCE_DIR}/src/${dir}/detail/*.cc")
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARGN})
  rs_warnings(${name})
endfunction()

# rs_test_suite(NAME DIR DEPS...) builds tests/<dir>/*_test.cc into one test program.
function(rs_test_suite name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cc")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE rs_testing ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  # Export the program's own symbols so fault stack traces name its functions.
  target_link_options(${name} PRIVATE -rdynamic)
  rs_warnings(${name})
  # Tests run in a directory of their own: guard dumps and log files land there, not in the tree.
  set(_work "${CMAKE_CURRENT_BINARY_DIR}/work/${name}")
  file(MAKE_DIRECTORY "${_work}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY "${_work}"
                       PROPERTIES LABELS "${dir}" ENVIRONMENT "RS_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
