// The main of the app's Qt test programs: the one offscreen application of the kit's tests (in a
// fixed style, so pictures do not depend on the machine), then every test.
#include <gtest/gtest.h>

#include "QtTestApp.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qtTestApp();
  return RUN_ALL_TESTS();
}
