#include "run.hpp"

#include <cstdlib>

[[noreturn]] void run() { std::exit(0); }
