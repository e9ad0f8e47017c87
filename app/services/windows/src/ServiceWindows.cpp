#include "app/services/ServiceWindows.h"

namespace app::services {

namespace {
// A controller that keeps its store for the life of the window.
template <class Store>
class StoreController : public shell::ViewController {
 public:
  explicit StoreController(Store store) : store_(std::move(store)) {}

 private:
  Store store_;
};
}  // namespace

std::shared_ptr<shell::ViewController> makeErrorReportViewController(ErrorReportStore store) {
  return std::make_shared<StoreController<ErrorReportStore>>(std::move(store));
}

std::shared_ptr<shell::ViewController> makeVersionRetirementViewController(VersionRetirementStore store) {
  return std::make_shared<StoreController<VersionRetirementStore>>(std::move(store));
}

}  // namespace app::services
