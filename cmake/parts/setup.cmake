# Set-up on a machine whose node is older than the page's tools need: the
# pinned Node.js comes from the npm registry (npm's cache keeps later runs
# cheap) and the page builds on it. It needs the page's fonts, hence the
# build folder.
add_test(NAME setup_node_pin
  COMMAND /usr/bin/python3 -m unittest discover -s ${CMAKE_SOURCE_DIR}/tests/setup -p test_node_pin.py)
set_tests_properties(setup_node_pin PROPERTIES TIMEOUT 900 ENVIRONMENT VANTOR_BUILD_DIR=${CMAKE_BINARY_DIR})
