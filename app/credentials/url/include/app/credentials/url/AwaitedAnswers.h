#pragma once

#include <string>
#include <vector>

namespace app::credentials::url {

// The pages that wait for the app through a connection of the agent: the URLs that connection
// handed over from its local web server, from their arrival until the app answers them in any
// way (every answer goes through `postURLResponse`) or the agent ends them itself. When the
// connection goes (the agent stopped, crashed or was killed), the app ends the ones left. Any
// thread.
void awaitAnswer(const std::string& connection, const std::string& url);
// The URL is answered, or its page has stopped waiting: no connection waits for it any more.
void forgetAwaitedAnswer(const std::string& url);
// Takes the URLs `connection` still waits for, in the order they arrived.
std::vector<std::string> takeAwaitedAnswers(const std::string& connection);

}  // namespace app::credentials::url
