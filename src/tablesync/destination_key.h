// The key a write into a destination table goes by, when the caller named
// none: asked of the table's catalog on one of the destination's pooled
// connections (tablesync/key_discovery.h). No Python here.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_core.h"
#include "errors/result.h"

namespace kestrune {

// `given` when the caller named a key ([] included: no key), else the
// table's own, read through a pooled job of `dest`.
asio::awaitable<Result<std::vector<std::string>>> destination_key(
    CoreHandle dest, std::string schema, std::string table, std::optional<std::vector<std::string>> given);

}  // namespace kestrune
