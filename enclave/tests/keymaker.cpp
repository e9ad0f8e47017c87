// Creates keys named <prefix><n> for n in [0, count): one of the processes in the test of
// concurrent key creation.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "enclave/Enclave.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s prefix count\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    if (auto made = enclave::Enclave::newKey(std::string(argv[1]) + std::to_string(i)); !made) {
      std::fprintf(stderr, "newKey: %s\n", made.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
