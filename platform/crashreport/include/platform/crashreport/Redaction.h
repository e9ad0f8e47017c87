// What keeps the person's profiles out of reports. Every text that enters a report (its message,
// its extras, the exception, every breadcrumb's message and data) is scrubbed when the report is
// captured: each profile handle the program has been told of becomes its keyed tag, and each
// profile name becomes "<profile>". The tag is stable for one installation (the same handle
// always gives the same tag, so reports can still be told apart by profile) and means nothing
// without the installation's key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::crashreport {

// Remembers a profile whose handle and name must not reach a report. Empty texts are ignored.
void rememberProfile(std::string_view handle, std::string_view name);

// The file holding the installation's tag key: 32 random bytes, made with mode 0600 on first
// use. A file that is not the user's own private regular file is not used; the tags of this run
// then use a key of its own. Without a file, the key lives for the run only.
void setTagKeyFile(std::filesystem::path file);

// "profile-" and the first 16 hexadecimal digits of HMAC-SHA-256(key, handle).
std::string profileTag(std::string_view handle);

// The text with every remembered handle replaced by its tag and every remembered name by
// "<profile>", where they stand as whole words (not inside a longer word).
std::string redacted(std::string_view text);

// Forgets the remembered profiles and the key (tests).
void resetRedaction();

}  // namespace platform::crashreport
