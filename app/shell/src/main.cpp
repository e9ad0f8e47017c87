// The Corvane app.
#include "app/shell/RootBinding.h"
#include "app/shell/SingleInstance.h"

int main(int argc, char** argv) {
  return app::shell::runApplication(argc, argv, [] { return app::shell::initializingRootBinding(); });
}
