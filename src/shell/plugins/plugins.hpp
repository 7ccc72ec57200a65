#pragma once
// The shell's six plugins, in the order they are registered: dialog, fs,
// persisted-scope, http, os, shell.
#include <memory>
#include <vector>

#include "shell/plugin.hpp"

std::vector<std::unique_ptr<shell::Plugin>> make_plugins();
