// The Corvane app, bound to its root store.
#include "app/root/RootBinding.h"
#include "app/shell/SingleInstance.h"

int main(int argc, char** argv) {
  return app::shell::runApplication(argc, argv, [] { return app::root::appRootBinding(); });
}
