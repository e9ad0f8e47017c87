/*
 * Keeps one process-wide list of connection and URL pairs whose answer is still owed, guarded by a
 * single mutex. awaitAnswer adds a pair, forgetAwaitedAnswer drops a URL once it has been dealt
 * with, and takeAwaitedAnswers empties out what one connection still has waiting.
 */
#include "app/credentials/url/AwaitedAnswers.h"

#include <algorithm>
#include <mutex>

namespace app::credentials::url {

namespace {

struct AwaitedAnswer {
  std::string connection;
  std::string url;
};
std::mutex awaitedMutex;
std::vector<AwaitedAnswer>& awaitedAnswers() {
  static std::vector<AwaitedAnswer> awaited;
  return awaited;
}

}  // namespace

void awaitAnswer(const std::string& connection, const std::string& url) {
  const std::lock_guard lock(awaitedMutex);
  auto& awaited = awaitedAnswers();
  const bool known = std::ranges::any_of(
      awaited, [&](const AwaitedAnswer& entry) { return entry.connection == connection && entry.url == url; });
  if (!known) awaited.push_back(AwaitedAnswer{connection, url});
}

void forgetAwaitedAnswer(const std::string& url) {
  const std::lock_guard lock(awaitedMutex);
  // Matches on the URL alone: if two connections wait for the same URL, both entries go.
  std::erase_if(awaitedAnswers(), [&](const AwaitedAnswer& entry) { return entry.url == url; });
}

std::vector<std::string> takeAwaitedAnswers(const std::string& connection) {
  const std::lock_guard lock(awaitedMutex);
  std::vector<std::string> urls;
  // Collects and erases in one pass under the lock, so no URL is handed out twice.
  std::erase_if(awaitedAnswers(), [&](const AwaitedAnswer& entry) {
    if (entry.connection != connection) return false;
    urls.push_back(entry.url);
    return true;
  });
  return urls;
}

}  // namespace app::credentials::url
