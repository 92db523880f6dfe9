/*
 * Scales waits by a percentage read from the environment on the first call and kept from then on.
 */
#include "core/Pace.h"

#include <cstdlib>
#include <cstring>

namespace Pace {
namespace {

int percent() {
  const char* value = std::getenv("QUILLMERE_TEST_PACE");
  if (!value || !*value) return 100;
  char* end = nullptr;
  const long p = std::strtol(value, &end, 10);
  return (*end == '\0' && p >= 1 && p <= 100) ? int(p) : 100;
}

}  // namespace

std::chrono::milliseconds of(std::chrono::milliseconds wait) {
  static const int p = percent();
  // Whole milliseconds round down: 15 ms at 10 gives 1 ms.
  return wait * p / 100;
}

}  // namespace Pace
