/*
 * Creates the flow's controller under shared ownership, which its weak self-reference needs when
 * the flow is dismissed.
 */
#include "app/profiles/add/AddProfileViewControllerFactory.h"

#include "app/profiles/add/AddProfileViewController.h"

namespace app::profiles::add {

std::shared_ptr<shell::ViewController> makeAddProfileViewController(AddProfileStore store) {
  return std::make_shared<AddProfileViewController>(std::move(store));
}

}  // namespace app::profiles::add
