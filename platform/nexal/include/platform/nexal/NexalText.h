#pragma once

#include <string>

#include "architecture/ValueText.h"
#include "platform/nexal/Nexal.h"

// How the core's records print in effect labels and action logs, as records of their fields.
// Effect labels carry every field. A log line names a profile by its handle alone: its name, its
// addresses, its root's fingerprint and its chain say who the person is or works for, and the
// log does not need them.

template <>
struct architecture::ValueText<platform::nexal::Profile> {
  static void write(TextWriter& out, const platform::nexal::Profile& profile) {
    auto record = out.record("Profile");
    record.field("handle", profile.handle);
    if (out.forLog()) return;
    record.field("name", profile.name)
        .field("logoURL", profile.logoURL)
        .field("created", profile.created)
        .field("rootFingerprint", profile.rootFingerprint)
        .field("loginURI", profile.loginURI)
        .field("chain", profile.chain);
  }
};

template <>
struct architecture::ValueText<platform::nexal::CheckRetireResponse> {
  static void write(TextWriter& out, const platform::nexal::CheckRetireResponse& answer) {
    out.record("CheckRetireResponse")
        .field("version", answer.version)
        .field("isRetired", answer.isRetired)
        .field("reason", answer.reason)
        .field("infoURL", answer.infoURL);
  }
};

template <>
struct architecture::ValueText<platform::nexal::PromptDetail> {
  static void write(TextWriter& out, const platform::nexal::PromptDetail& detail) {
    out.record("PromptDetail").field("label", detail.label).field("detail", detail.detail);
  }
};

template <>
struct architecture::ValueText<platform::nexal::AuthenticationPrompt> {
  static void write(TextWriter& out, const platform::nexal::AuthenticationPrompt& prompt) {
    // The rows name the profile: a log line gives only how many there are.
    auto record = out.record("AuthenticationPrompt");
    record.field("appName", prompt.appName);
    if (out.forLog()) {
      record.field("detailList", std::to_string(prompt.detailList.size()) + " rows");
    } else {
      record.field("detailList", prompt.detailList);
    }
  }
};
