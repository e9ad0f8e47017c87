// One fuzz program for the local core's parsers of outside input, chosen by the first byte:
// 0 the request-URL grammar and its parameters, 1 the retirement switch's JSON, 2 a profile's JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "RequestUrl.h"
#include "platform/nexal/LocalNexal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace platform::nexal;
  switch (data[0] % 3) {
    case 0: {
      const bool valid = LocalNexal::isValidRequestUrl(input, "corvane");
      auto request = detail::splitRequestUrl(input, std::nullopt);
      if (valid && !request) __builtin_trap();  // a valid URL is one the core handles
      if (input.size() > detail::kMaxUrlBytes && valid) __builtin_trap();
      if (request) {
        if (request->kind == detail::RequestKind::selfIssue) {
          auto signIn = detail::readSignIn(request->query, 1'000'000);
          if (signIn && (!detail::isToken(signIn->nonce) || !detail::isHttpUrl(signIn->redirectUri))) __builtin_trap();
        } else {
          auto registration = detail::readRegister(request->query, 1'000'000);
          if (registration && !detail::isToken(registration->token)) __builtin_trap();
        }
      }
      (void)detail::readSignIn(input, 0);
      break;
    }
    case 1: {
      auto response = CheckRetireResponse::decode(input);
      (void)response;
      break;
    }
    case 2: {
      auto profile = Profile::decode(input);
      if (profile && Profile::fromJson(profile->toJson()) != profile) __builtin_trap();
      break;
    }
  }
  return 0;
}
