#include "halvex/model/LooseValue.h"

namespace halvex {

bool operator==(const LooseValue& a, const LooseValue& b) { return a.storage_ == b.storage_; }

}  // namespace halvex
