// The floor of the road benchmark (bench/road.sh): what the agent's design costs when done bare.
// A page's request to the agent is handed to the app over the session bus and answered once the
// app sends its answer back: three messages through the bus daemon (the call, its reply, the
// app's answer). This program does that job with nothing else: a bare cpp-httplib server whose
// handler makes the same three-message round trip through sd-bus (one bus connection per server
// thread) to a plain answerer, and answers the same JSON with the same connection policy as
// road-bare-server. No gate, no log, no bookkeeping.
//
//   road-bus-floor answer       the plain app: takes its bus name and answers every call at once
//   road-bus-floor serve PORT   the server (start it after the answerer)
#include <httplib.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr const char* appName = "com.corvane.RoadFloor.App";
constexpr const char* appInterface = "com.corvane.RoadFloor.App";
constexpr const char* serverInterface = "com.corvane.RoadFloor.Server";
constexpr const char* objectPath = "/";
constexpr std::uint64_t answerWaitMicroseconds = 5'000'000;

// The answerer: replies to each call, then sends the answer to the caller as a call that expects
// no reply, as the app does.
int onPost(sd_bus_message* message, void*, sd_bus_error*) {
  const char* url = nullptr;
  if (int r = sd_bus_message_read(message, "s", &url); r < 0) return r;
  if (int r = sd_bus_reply_method_return(message, nullptr); r < 0) return r;
  sd_bus* bus = sd_bus_message_get_bus(message);
  sd_bus_message* answer = nullptr;
  int r = sd_bus_message_new_method_call(bus, &answer, sd_bus_message_get_sender(message), objectPath,
                                         serverInterface, "Answer");
  if (r >= 0) r = sd_bus_message_append(answer, "a{sv}", 1, "redirect", "s", "https://idp.example/done");
  if (r >= 0) r = sd_bus_message_set_expect_reply(answer, 0);
  if (r >= 0) r = sd_bus_send(bus, answer, nullptr);
  sd_bus_message_unref(answer);
  return r < 0 ? r : 1;
}

const sd_bus_vtable appTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Post", "s", "", onPost, 0),
    SD_BUS_VTABLE_END,
};

int answer() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0 || sd_bus_add_object_vtable(bus, nullptr, objectPath, appInterface, appTable, nullptr) < 0 ||
      sd_bus_request_name(bus, appName, 0) < 0) {
    std::cerr << "road-bus-floor: cannot take the bus name " << appName << "\n";
    return 1;
  }
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}

// The server's side: each server thread has its own connection and waits on it for its answer.
struct ThreadBus {
  sd_bus* bus = nullptr;
  std::string answer;
  bool answered = false;
  bool ready = false;
  ~ThreadBus() { sd_bus_flush_close_unref(bus); }
};

int onAnswer(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* self = static_cast<ThreadBus*>(data);
  const char* key = nullptr;
  const char* value = nullptr;
  int r = sd_bus_message_enter_container(message, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_enter_container(message, 'e', "sv");
  if (r >= 0) r = sd_bus_message_read(message, "s", &key);
  if (r >= 0) r = sd_bus_message_read(message, "v", "s", &value);
  if (r < 0) return r;
  self->answer = value;
  self->answered = true;
  return 1;
}

const sd_bus_vtable serverTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Answer", "a{sv}", "", onAnswer, SD_BUS_VTABLE_METHOD_NO_REPLY),
    SD_BUS_VTABLE_END,
};

ThreadBus* threadBus() {
  thread_local ThreadBus local;
  if (!local.ready) {
    if (sd_bus_open_user(&local.bus) < 0 ||
        sd_bus_add_object_vtable(local.bus, nullptr, objectPath, serverInterface, serverTable, &local) < 0) {
      return nullptr;
    }
    local.ready = true;
  }
  return &local;
}

// The round trip of one URL: the call and its reply, then the answer.
bool roundTrip(const std::string& url, std::string& answer) {
  ThreadBus* local = threadBus();
  if (local == nullptr) return false;
  local->answered = false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(local->bus, appName, objectPath, appInterface, "Post", &error, &reply, "s",
                                   url.c_str());
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (r < 0) return false;
  while (!local->answered) {
    const int processed = sd_bus_process(local->bus, nullptr);
    if (processed < 0) return false;
    if (processed == 0 && sd_bus_wait(local->bus, answerWaitMicroseconds) <= 0) return false;
  }
  answer = local->answer;
  return true;
}

int serve(int port) {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  // The agent's connection policy, as in road-bare-server.
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(5);
  server.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    std::string redirect;
    if (!roundTrip(request.target, redirect)) {
      response.status = 500;
      return;
    }
    response.set_header("Access-Control-Allow-Origin", request.get_header_value("Origin"));
    response.set_header("Vary", "Origin");
    response.set_content(R"({"redirect":")" + redirect + R"("})", "application/json");
  });
  if (!server.listen("127.0.0.1", port)) {
    std::cerr << "road-bus-floor: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "answer") == 0) return answer();
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(std::atoi(argv[2]));
  std::cerr << "usage: road-bus-floor answer | road-bus-floor serve PORT\n";
  return 2;
}
