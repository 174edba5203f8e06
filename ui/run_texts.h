#pragma once
// The texts a run's status lines and failures are shown with, in the UI
// language of the moment they are shown.

#include <string>

#include "engine/run_failure.h"
#include "engine/run_status.h"

namespace norvale {

std::string run_status_text(const RunStatus& status);
// The failure's own text: the first line of what the panel logs and shows.
std::string run_failure_text(const RunFailure& failure);

}  // namespace norvale
