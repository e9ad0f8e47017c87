#include "app/profiles/add/AddProfileViewControllerFactory.h"

namespace app::profiles::add {

namespace {

// Stands in for the flow's screens until they exist: an empty view over the window's content
// that keeps the flow's store.
class PendingAddProfileViewController : public shell::ViewController {
 public:
  explicit PendingAddProfileViewController(AddProfileStore store) : store_(std::move(store)) {}

 private:
  AddProfileStore store_;
};

}  // namespace

std::shared_ptr<shell::ViewController> makeAddProfileViewController(AddProfileStore store) {
  return std::make_shared<PendingAddProfileViewController>(std::move(store));
}

}  // namespace app::profiles::add
