#pragma once
// The error style of the whole native side: a fallible function answers a
// value or the failure text that the page will see.
#include <expected>
#include <string>

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }
