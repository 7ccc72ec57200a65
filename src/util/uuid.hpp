#pragma once
#include <string>

// A random version-4 UUID in its lowercase hyphenated form.
std::string new_uuid_v4();
