#pragma once

#include "app/profiles/card/Card.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"

namespace app::profiles::card {

// One credential card: its screens, deletion after confirmation, export after the retirement
// check, the posture fetch, the login address and the error-report window. Every dependency is
// reached through shell::Current(); the environment argument is not read. Built once, on first use.
const architecture::Reducer<CardState, CardAction, shell::LegacyEnvironment>& cardReducer();

}  // namespace app::profiles::card
