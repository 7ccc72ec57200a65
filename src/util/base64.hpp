#pragma once
// Base64 (standard alphabet, with padding).
#include <optional>
#include <string>
#include <string_view>

std::string base64_encode(std::string_view bytes);
// Skips ASCII white space and stops at the first "="; nothing when another
// character is not of the alphabet.
std::optional<std::string> base64_decode(std::string_view text);
