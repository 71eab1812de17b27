#pragma once

#include "common/runs.hpp"
#include "platform/http/handler.hpp"

namespace common {

// "/runs" and "/runs/": the records of the script's runs and their output, behind the token (a
// form value or "Authorization: Bearer"), as plain JSON documents; a run's output also as
// Server-Sent Events that follow it to its end. A run made through /firstinstaller needs no
// token while that endpoint is open.
platform::Handler RunsApi(RunStore& store);

}  // namespace common
