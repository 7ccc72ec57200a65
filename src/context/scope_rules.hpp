#pragma once
// The allow and deny sides of a scope: lists of scope objects, each a JSON
// object with the single member "url" or "path". A side may be absent, which
// is not the same value as an empty side.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

struct ScopeRules {
    std::optional<std::vector<nlohmann::json>> allow;
    std::optional<std::vector<nlohmann::json>> deny;
};
