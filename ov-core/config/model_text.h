#pragma once
// The settings record written straight as JSON text, without building the
// tree first: byte for byte what json::pretty prints of user_config_to_json.

#include "ov-core/config/model.h"
#include "ov-core/json_writer.h"

namespace ov::core::config {

// Writes the record as the next value of `out`.
void write_user_config(json::PrettyWriter& out, const UserConfig& config);

}  // namespace ov::core::config
