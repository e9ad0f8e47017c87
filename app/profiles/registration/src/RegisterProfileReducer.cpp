#include "app/profiles/registration/RegisterProfileReducer.h"

namespace app::profiles::registration {

const RegisterProfileReducer& registerProfileReducer() {
  static const RegisterProfileReducer reducer(
      [](RegisterProfileState&, const RegisterProfileAction&, const shell::LegacyEnvironment&) {
        return architecture::Effect<RegisterProfileAction>::none();
      });
  return reducer;
}

}  // namespace app::profiles::registration
