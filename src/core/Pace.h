#pragma once
// The pace of the program's own waits before it tries something again (a model download, the
// sound server). A test of the whole program may run them faster: QUILLMERE_TEST_PACE=10 makes
// each such wait a tenth as long. Texts that name a wait still name its real length. A normal
// start never sets it, and any other value than a whole number from 1 to 100 leaves the pace as is.
#include <chrono>

namespace Pace {

// `wait` at the pace of this run.
std::chrono::milliseconds of(std::chrono::milliseconds wait);

}  // namespace Pace
