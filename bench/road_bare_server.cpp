// The plain alternative for the road benchmark (bench/road.sh): a bare cpp-httplib server that
// answers every GET at once with the JSON the agent sends for a signed request, with the same
// CORS header. It does no gate, no bus call and no bookkeeping.
//
//   road-bare-server PORT
#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: road-bare-server PORT\n";
    return 2;
  }
  const int port = std::atoi(argv[1]);
  httplib::Server server;
  server.set_tcp_nodelay(true);
  // The agent's connection policy: a connection stays open for further requests while it is
  // used, and closes after 5 s of idleness.
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(5);
  server.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Access-Control-Allow-Origin", request.get_header_value("Origin"));
    response.set_header("Vary", "Origin");
    response.set_content(R"({"redirect":"https://idp.example/done"})", "application/json");
  });
  if (!server.listen("127.0.0.1", port)) {
    std::cerr << "road-bare-server: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  return 0;
}
