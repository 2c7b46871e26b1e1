# Tests sit beside their source, in the folder given and every folder below it.
# File names choose the CTest label:
#   name-test.cc  -> unit          name-itest.cc -> integration
#   name-dtest.cc -> desktop       (ui tests are registered by ui/)
# Each file is one executable linked with the given libraries and the main of
# tests/support/entry/gtest-main.cc (the tests run outside the caller's
# desktop session; in CI a skip fails),
# named by its path: app/settings/history-test.cc -> app-settings-history-test,
# with a stem that repeats its folder's name said once (app/sink/sink-itest.cc
# -> app-sink-itest).
# A test that lacks a prerequisite exits 77 and is reported as skipped.
# Their PATH starts with a `node` that fails: a test runs the configured one
# (testing_support::node_program()), never whatever node the caller has.
set(QUORVANE_TEST_MODELS_DIR "${CMAKE_BINARY_DIR}/test-models")
set(QUORVANE_REFUSING_NODE_DIR "${CMAKE_BINARY_DIR}/tests/refusing-node")
file(WRITE "${QUORVANE_REFUSING_NODE_DIR}/node"
     "#!/bin/sh\necho \"a test ran node from PATH instead of ${quorvane_node}\" >&2\nexit 127\n")
file(CHMOD "${QUORVANE_REFUSING_NODE_DIR}/node" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

function(quorvane_test_name out src)
  get_filename_component(stem "${src}" NAME_WE)
  get_filename_component(dir "${src}" DIRECTORY)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
  get_filename_component(folder "${dir}" NAME)
  if(stem MATCHES "^${folder}-")
    string(LENGTH "${folder}-" skip)
    string(SUBSTRING "${stem}" ${skip} -1 stem)
  endif()
  string(REPLACE "/" "-" prefix "${rel}")
  set(${out} "${prefix}-${stem}" PARENT_SCOPE)
endfunction()

function(quorvane_tests)
  cmake_parse_arguments(QT "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE unit CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*-test.cc")
  file(GLOB_RECURSE integration CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*-itest.cc")
  file(GLOB_RECURSE desktop CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*-dtest.cc")
  foreach(label unit integration desktop)
    foreach(src IN LISTS ${label})
      quorvane_test_name(target "${src}")
      add_executable(${target} "${src}")
      set_target_properties(${target} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
      target_link_libraries(${target} PRIVATE ${QT_LIBS} quorvane-test-support quorvane-test-main)
      add_dependencies(${target} test-models)
      add_test(NAME ${target} COMMAND ${target})
      set_tests_properties(${target} PROPERTIES
        LABELS ${label}
        SKIP_RETURN_CODE 77
        TIMEOUT 600
        WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
        ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${QUORVANE_REFUSING_NODE_DIR}")
    endforeach()
  endforeach()
endfunction()
