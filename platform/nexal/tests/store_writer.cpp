// A process on the store, for the tests that share one store between processes.
//
//   nexal_store_writer STORE          holds the store as the app's engine does: a first connection
//                                     adds the profile "one", then a second connection is opened;
//                                     prints "ready", then adds a profile per line of its standard
//                                     input (by turns through either connection) and prints
//                                     "added HANDLE"; runs until its input ends
//   nexal_store_writer STORE --read   opens the store, prints how many profiles it has, closes it
#include <cstdio>
#include <iostream>
#include <string>

#include "Store.h"

using namespace platform::nexal;
using namespace platform::nexal::detail;

namespace {

std::unique_ptr<Connection> openStore(const char* path) {
  auto connection = Connection::open(path);
  if (!connection || !(*connection)->migrate()) {
    std::cerr << "cannot open " << path << "\n";
    std::exit(1);
  }
  return std::move(*connection);
}

void add(Connection& connection, const std::string& handle) {
  NewProfile entry{{Profile(handle, handle), "key-" + handle}, std::nullopt, std::nullopt};
  if (!connection.insert(entry)) {
    std::cerr << "cannot add " << handle << "\n";
    std::exit(1);
  }
  std::cout << "added " << handle << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[2]) == "--read") {
    auto connection = openStore(argv[1]);
    auto profiles = connection->profiles();
    if (!profiles) return 1;
    std::cout << profiles->size() << std::endl;
    return 0;
  }
  if (argc != 2) return 2;
  auto first = openStore(argv[1]);
  add(*first, "one");
  auto second = openStore(argv[1]);
  std::cout << "ready" << std::endl;
  std::string handle;
  for (int turn = 0; std::getline(std::cin, handle); ++turn) add(turn % 2 == 0 ? *first : *second, handle);
  return 0;
}
