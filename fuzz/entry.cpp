// libFuzzer's entry point, the same for every target: it hands the input to the target's
// TestOneInput, which is written inside the fuzz namespace like the rest of the target.
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return veltrane::fuzz::TestOneInput({data, size});
}
