#include "app/profiles/add/AddProfileReducer.h"

namespace app::profiles::add {

const AddProfileReducer& addProfileReducer() {
  static const AddProfileReducer reducer([](AddProfilePair&, const AddProfileAction&, const shell::LegacyEnvironment&) {
    return architecture::Effect<AddProfileAction>::none();
  });
  return reducer;
}

}  // namespace app::profiles::add
