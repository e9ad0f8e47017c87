// One fuzz program for the agent's parsers of outside input; the first byte picks the parser:
// 'P' the port list, 'O' a URL and its origin, 'H' a Host line and a request target through the
// server's gate, 'R' an answer's user info (lines of key and value; a key starting "#" stands for
// an entry of another kind).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/AgentTypes.h"
#include "agent/HttpServer.h"
#include "agent/Url.h"

namespace {

std::string_view nextLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'P': {
      for (auto port : agent::parsePorts(rest)) (void)port;
      break;
    }
    case 'O': {
      if (auto url = agent::URL::parse(rest)) {
        (void)url->origin();
        if (url->withoutQueryAndFragment().size() > url->absoluteString.size()) __builtin_trap();
      }
      break;
    }
    case 'H': {
      const std::string host(nextLine(rest));
      const std::string target(rest);
      if (auto url = agent::requestURL(host, target)) {
        if (!agent::URL::parse(url->absoluteString)) __builtin_trap();
      }
      static const std::vector<agent::URL> allowed = {*agent::URL::parse("http://127.0.0.1:47810")};
      (void)agent::gateRequest(agent::HttpRequestHead{"GET", target, {host}, {"http://127.0.0.1:47810"}}, 47811, allowed);
      break;
    }
    case 'R': {
      agent::UserInfo info;
      while (!rest.empty()) {
        const std::string key(nextLine(rest));
        const std::string value(nextLine(rest));
        if (key.starts_with('#')) {
          info[key.substr(1)] = std::monostate{};
        } else {
          info[key] = value;
        }
      }
      auto answer = agent::HandleURLResponseNotification::parse(info);
      (void)architecture::describeForLog(agent::AgentAction::handleURLResponseFromNotification(answer));
      break;
    }
    default:
      break;
  }
  return 0;
}
