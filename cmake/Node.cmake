# The node and npm of every step that needs Node.js (the front end's build and
# tests, the MCP client's tests), chosen here once by scripts/pick-node.sh: the
# system's when it fits, else the pinned ones in build/node/. Tests get them by
# path (node_dir first on PATH for npm's scripts), never from the caller's PATH.
execute_process(
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/pick-node.sh" "${CMAKE_BINARY_DIR}"
  OUTPUT_VARIABLE node_bin OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE node_result)
if(NOT node_result EQUAL 0)
  message(FATAL_ERROR "choosing the Node.js of the front end and the tests failed")
endif()
if(node_bin)
  set(quorvane_node "${node_bin}/node")
  set(quorvane_npm "${node_bin}/npm")
else()
  find_program(quorvane_node node REQUIRED NO_CACHE)
  find_program(quorvane_npm npm REQUIRED NO_CACHE)
endif()
get_filename_component(quorvane_node_dir "${quorvane_node}" DIRECTORY)
message(STATUS "Node.js for the front end and the tests: ${quorvane_node}")
