#include "app/posture/HalvexReducer.h"

namespace app::posture {

const HalvexReducer& halvexReducer() {
  static const HalvexReducer reducer([](HalvexPair&, const HalvexAction&, const shell::LegacyEnvironment&) {
    return architecture::Effect<HalvexAction>::none();
  });
  return reducer;
}

}  // namespace app::posture
