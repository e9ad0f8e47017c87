/*
 * Maps each defaults key to the text it is stored under, and back by searching with rawValue;
 * changing a text here loses sight of values already saved under it.
 */
#include "app/shell/DefaultsEnvironment.h"

namespace app::shell {

std::string_view rawValue(DefaultsKey key) {
  switch (key) {
    case DefaultsKey::userFeedbackName: return "userFeedbackName";
    case DefaultsKey::userFeedbackEmail: return "userFeedbackEmail";
    case DefaultsKey::profileHandle: return "profileHandle";
    case DefaultsKey::appInstanceId: return "appInstanceId";
  }
  return "appInstanceId";
}

std::optional<DefaultsKey> defaultsKey(std::string_view text) {
  for (DefaultsKey key : allDefaultsKeys)
    if (rawValue(key) == text) return key;
  return std::nullopt;
}

}  // namespace app::shell
