#pragma once

#include <string>

#include "architecture/ValueText.h"
#include "platform/nexal/Nexal.h"

// How the core's records print in effect labels and action logs, as records of their fields.
// A profile's certificate chain is long and says nothing to a reader of the log: the log
// rendering gives only its length.

template <>
struct architecture::ValueText<platform::nexal::Profile> {
  static void write(TextWriter& out, const platform::nexal::Profile& profile) {
    auto record = out.record("Profile");
    record.field("handle", profile.handle)
        .field("name", profile.name)
        .field("logoURL", profile.logoURL)
        .field("created", profile.created)
        .field("rootFingerprint", profile.rootFingerprint)
        .field("loginURI", profile.loginURI);
    if (out.forLog()) {
      record.field("chain", std::to_string(profile.chain.size()) + " certificates");
    } else {
      record.field("chain", profile.chain);
    }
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
    out.record("AuthenticationPrompt").field("appName", prompt.appName).field("detailList", prompt.detailList);
  }
};
