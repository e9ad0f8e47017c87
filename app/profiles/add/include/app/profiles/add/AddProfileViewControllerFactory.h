#pragma once

#include <memory>

#include "app/profiles/add/AddProfile.h"
#include "app/shell/ViewController.h"
#include "architecture/Store.h"

namespace app::profiles::add {

using AddProfileStore = architecture::Store<AddProfileState, AddProfileAction>;

// The controller of the add-profile flow on a store scoped to the flow's state. The main window
// presents what this returns; the flow dismisses itself when its state asks for it.
std::shared_ptr<shell::ViewController> makeAddProfileViewController(AddProfileStore store);

}  // namespace app::profiles::add
