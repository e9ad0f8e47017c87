/*
 * Checks that text given to `description` or either `from` overload comes back unchanged, with no
 * prefix or escaping added.
 */
#include "halvex/HalvexError.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(HalvexError, CarriesItsTextUnchanged) {
  const auto error = halvex::HalvexError::description("Failed to cast json to [String:Any]");
  EXPECT_EQ(error.errorDescription(), "Failed to cast json to [String:Any]");
  EXPECT_EQ(error.text(), "Failed to cast json to [String:Any]");
}

TEST(HalvexError, FromAnotherErrorTakesItsDescription) {
  const std::runtime_error other("The data couldn't be read because it isn't in the correct format.");
  const auto error = halvex::HalvexError::from(other);
  EXPECT_EQ(error.errorDescription(), std::string(other.what()));
  // Empty text is accepted and stays empty; no default message takes its place.
  EXPECT_EQ(halvex::HalvexError::from(std::string_view("")).errorDescription(), "");
}

}  // namespace
