// The "fbs" registry codec.
#pragma once

#include <string>
#include <string_view>

#include "tessel/registry.h"

namespace tessel::fbs {

// Start-up of the codec (schema registration); idempotent.
void Init();

// The registry in this encoding; an error and no bytes when it cannot be
// encoded.
Result<std::string> EncodeRegistry(const TwtRegistry& registry);

// The registry these bytes encode; an error and no registry for bad input.
Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data);

}  // namespace tessel::fbs
