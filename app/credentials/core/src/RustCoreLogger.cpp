/*
 * Forwards a message and its log type to the current shell environment's log, filed under the rust
 * core category.
 */
#include "app/credentials/core/CoreEnvironment.h"

#include "app/shell/LegacyEnvironment.h"
#include "architecture/Never.h"

namespace app::credentials::core {

void rustCoreLogger(platform::log::LogType type, const std::string& message) {
  shell::Current()
      .setup.log(type, shell::LogCategory::rustCore, message, __FILE__, "rustCoreLogger(_:_:)", __LINE__)
      .run([](architecture::Never) {});
}

}  // namespace app::credentials::core
