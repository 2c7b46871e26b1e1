# Tests sit beside their source. File names choose the CTest label:
#   name-test.cc  -> unit          name-itest.cc -> integration
#   name-dtest.cc -> desktop       (ui tests are registered by ui/)
# Each file is one executable linked with gmock_main and the given libraries.
# A test that lacks a prerequisite exits 77 and is reported as skipped.
set(QUORVANE_TEST_MODELS_DIR "${CMAKE_BINARY_DIR}/test-models")

function(quorvane_tests)
  cmake_parse_arguments(QT "" "" "LIBS" ${ARGN})
  file(GLOB unit CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*-test.cc")
  file(GLOB integration CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*-itest.cc")
  file(GLOB desktop CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*-dtest.cc")
  foreach(label unit integration desktop)
    foreach(src IN LISTS ${label})
      get_filename_component(name "${src}" NAME_WE)
      get_filename_component(dir "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
      set(target "${dir}-${name}")
      add_executable(${target} "${src}")
      set_target_properties(${target} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
      target_link_libraries(${target} PRIVATE ${QT_LIBS} quorvane-test-support GTest::gmock_main)
      add_dependencies(${target} test-models)
      add_test(NAME ${target} COMMAND ${target})
      set_tests_properties(${target} PROPERTIES
        LABELS ${label}
        SKIP_RETURN_CODE 77
        TIMEOUT 600
        WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
    endforeach()
  endforeach()
endfunction()
