/*
 * Value types that give the tests a two-level feature to work on. A HomeAction carries a
 * CardAction with an index into HomeState::cards, so a reducer written for one card can be lifted
 * to the whole list. Defaulted equality lets a test compare complete states and effect outputs,
 * while describe() and the display names supply the text that description checks compare against.
 */
#pragma once

// Small feature types shared by the tests: a profile record, an error, a code that prints
// redacted in logs, and card and home features with their actions.

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "architecture/Architecture.h"

namespace fixtures {

using architecture::Case;

struct Profile {
  std::string name;
  friend bool operator==(const Profile&, const Profile&) = default;
  void describe(architecture::TextWriter& out) const { out.record("Profile").field("name", name); }
};

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  void describe(architecture::TextWriter& out) const { out.string(message); }
};

// A rendezvous code: effect labels carry it, log lines do not.
struct Code {
  std::string digits;
  friend bool operator==(const Code&, const Code&) = default;
  void describe(architecture::TextWriter& out) const {
    // The writer decides the form: Code{"123"} inside an export action is logged as
    // export("<redacted>"), while other descriptions show the digits.
    out.string(out.forLog() ? std::string("<redacted>") : digits);
  }
};

// Each alias must repeat its Case type exactly as in the base list, because std::get_if looks an
// alternative up by type and does not compile for one the variant lacks.
struct CardAction : std::variant<Case<"deleteTapped">, Case<"rename", std::string>, Case<"export", Code>,
                                 Case<"renamed", std::expected<Profile, Error>>> {
  using variant::variant;
  using DeleteTapped = Case<"deleteTapped">;
  using Rename = Case<"rename", std::string>;
  using Export = Case<"export", Code>;
  using Renamed = Case<"renamed", std::expected<Profile, Error>>;
};

struct CardState {
  Profile profile;
  int renames = 0;
  friend bool operator==(const CardState&, const CardState&) = default;
};

struct HomeAction : std::variant<Case<"card", architecture::Indexed<CardAction>>, Case<"refresh">> {
  using variant::variant;
  using Card = Case<"card", architecture::Indexed<CardAction>>;
  using Refresh = Case<"refresh">;
};

struct HomeState {
  std::vector<CardState> cards;
  int refreshes = 0;
  friend bool operator==(const HomeState&, const HomeState&) = default;
};

struct Environment {
  std::string name = "live";
};

}  // namespace fixtures

ARCHITECTURE_DISPLAY_NAME("Profile", fixtures::Profile);
ARCHITECTURE_DISPLAY_NAME("Error", fixtures::Error);
ARCHITECTURE_DISPLAY_NAME("Code", fixtures::Code);
ARCHITECTURE_DISPLAY_NAME("CardAction", fixtures::CardAction);
ARCHITECTURE_DISPLAY_NAME("HomeAction", fixtures::HomeAction);
