# The model download tests drive vantor-harness as a child process.
add_dependencies(vantor-tests vantor-harness)
