# Tests live beside the code they test: every FILE_test.cc in a source folder
# is one GoogleTest executable, linked with the libraries that folder names
# through vela_test_libraries(), plus the shared test support.
find_package(GTest REQUIRED)
include(GoogleTest)

set_property(GLOBAL PROPERTY VELA_TEST_DIRS "")

# vela_test_libraries(lib...): the libraries the tests of this folder link.
function(vela_test_libraries)
  set_property(GLOBAL APPEND PROPERTY VELA_TEST_DIRS "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY "VELA_TEST_LIBS_${CMAKE_CURRENT_SOURCE_DIR}" ${ARGN})
endfunction()

# vela_script_test(NAME TIMEOUT SCRIPT ARG...): a test that is a script (exit
# 77: skipped, with its reason), registered once testing is on.  They run
# alone: a cluster's membership and failover timers must not compete with a
# loaded machine.
function(vela_script_test name timeout script)
  set_property(GLOBAL APPEND PROPERTY VELA_SCRIPT_TESTS "${name}")
  set_property(GLOBAL PROPERTY "VELA_SCRIPT_TEST_${name}" ${timeout} ${script} ${ARGN})
endfunction()

# Called once all targets exist (the support library needs them).
function(vela_add_directory_tests)
  get_property(scripts GLOBAL PROPERTY VELA_SCRIPT_TESTS)
  foreach(name IN LISTS scripts)
    get_property(entry GLOBAL PROPERTY "VELA_SCRIPT_TEST_${name}")
    list(POP_FRONT entry timeout)
    add_test(NAME ${name} COMMAND ${entry})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${timeout}
      RUN_SERIAL TRUE)
  endforeach()
  get_property(dirs GLOBAL PROPERTY VELA_TEST_DIRS)
  foreach(dir IN LISTS dirs)
    get_property(libs GLOBAL PROPERTY "VELA_TEST_LIBS_${dir}")
    file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cc")
    foreach(src IN LISTS tests)
      get_filename_component(name "${src}" NAME_WE)
      add_executable(${name} "${src}")
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
      target_link_libraries(${name} PRIVATE ${libs} vela_test_support GTest::gtest GTest::gtest_main)
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_PREFIX "${name}:"
        PROPERTIES TIMEOUT 300)
    endforeach()
  endforeach()
endfunction()
