// The bridge from the SDK's log facade to Python's `logging`.
#pragma once

namespace dvr::py {

// Imports `logging`, installs the bridge as the facade's logger and opens the facade up to
// debug records. Panics when `logging` cannot be imported or a logger is installed already.
void install_log_bridge();

}  // namespace dvr::py
