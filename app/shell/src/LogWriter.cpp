#include <fmt/format.h>

#include "app/shell/LoggingEnvironment.h"
#include "platform/log/LogQueue.h"
#include "shared/Config.h"

namespace app::shell {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The characters a URL reference may hold (RFC 3986: unreserved, reserved and "%" escapes).
bool isURLCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace

std::string reducedFileName(std::string_view file) {
  // Only a text that reads as a URL reference is reduced; anything else (a space, a control
  // character, a bad escape, no text at all) stays whole.
  if (file.empty()) return std::string(file);
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '%') {
      if (i + 2 >= file.size() || !isHex(file[i + 1]) || !isHex(file[i + 2])) return std::string(file);
    } else if (!isURLCharacter(file[i])) {
      return std::string(file);
    }
  }
  // The path of the reference: without fragment and query, and without "scheme://authority".
  std::string_view path = file.substr(0, file.find_first_of("?#"));
  std::size_t colon = path.find(':');
  if (colon != std::string_view::npos && colon > 0 && path.find('/') > colon) {
    path.remove_prefix(colon + 1);
    if (path.starts_with("//")) {
      path.remove_prefix(2);
      std::size_t slash = path.find('/');
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
  }
  // The last component; trailing slashes do not count, and "/" alone is its own last component.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path != "/") {
    std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  auto decoded = percentDecoded(path);
  return decoded ? *decoded : std::string(path);
}

platform::crashreport::Level breadcrumbLevel(LogType type) {
  using platform::crashreport::Level;
  switch (type) {
    case LogType::standard:
    case LogType::info: return Level::info;
    case LogType::debug: return Level::debug;
    case LogType::error: return Level::error;
    case LogType::fault: return Level::fatal;
  }
  return Level::warning;
}

platform::log::Entry logEntry(const LogLine& line, const std::string& subsystem) {
  std::string file = reducedFileName(line.file);
  std::string text = fmt::format("[{}:{}:{}] {}", file, line.function, line.line, line.message);
  return platform::log::Entry{line.type,     subsystem,     std::string(rawValue(line.category)), std::move(text),
                              std::move(file), line.function, line.line};
}

platform::crashreport::Breadcrumb logBreadcrumb(const LogLine& line) {
  platform::crashreport::Breadcrumb crumb;
  crumb.level = breadcrumbLevel(line.type);
  crumb.category = std::string(rawValue(line.category));
  crumb.data = {{"file", reducedFileName(line.file)},
                {"function", line.function},
                {"line", line.line},
                {"message", line.message}};
  return crumb;
}

void writeLogLine(const LogLine& line, const std::string& subsystem, const LogOutputs& outputs) {
  if (outputs.write) outputs.write(logEntry(line, subsystem));
  if (outputs.addBreadcrumb) outputs.addBreadcrumb(logBreadcrumb(line));
}

LogOutputs LogOutputs::live() {
  return LogOutputs{
      // The line is queued here, before the effect that follows it runs, and a single writer
      // takes the queue to the file in that order, a batch per write.
      [](const platform::log::Entry& entry) {
        platform::log::queuedSystemSink(shared::configValue(shared::ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS))
            ->write(entry);
      },
      [](platform::crashreport::Breadcrumb crumb) { platform::crashreport::addBreadcrumb(std::move(crumb)); }};
}

std::function<architecture::Effect<architecture::Never>(LogType, LogCategory, const std::string&, const std::string&,
                                                        const std::string&, std::int64_t)>
logOperation(LogOutputs outputs) {
  return [outputs = std::move(outputs)](LogType type, LogCategory category, const std::string& message,
                                        const std::string& file, const std::string& function, std::int64_t line) {
    LogLine logLine{type, category, message, file, function, line};
    return architecture::Effect<architecture::Never>::named(
        {type, category, message, file, function, line}, "log(_:run:)",
        [outputs, logLine = std::move(logLine)](const auto&) {
          writeLogLine(logLine, shared::configValue(shared::ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS),
                       outputs);
        });
  };
}

}  // namespace app::shell
