// The messages between the installer and the privileged helper, over the helper's Unix socket.
//
// Each message is one frame: a 4-byte length (big-endian, unsigned) followed by that many bytes
// of JSON, at most `kHelperMessageLimit` bytes. The installer sends requests:
//   {"method":"installApp","path":"/abs/path/Name.app"}   answered by {"reply":true|false}
//   {"method":"removeHelper","path":"/abs/path/Installer.app"}   never answered
// Both paths are absolute. Anything else (too long, cut short, not JSON, an unknown method, a
// missing or relative path) is a protocol error; the helper closes that connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace shared {

inline constexpr std::size_t kHelperMessageLimit = 64 * 1024;
inline constexpr std::size_t kHelperFrameHeaderSize = 4;

// The helper's label, its unit names and where its socket lives (below a root prefix, empty in
// production).
inline constexpr std::string_view kInstallerHelperLabel = "com.corvane.InstallerHelper";
inline constexpr std::string_view kRemoveInstallerHelperIdentifier = "com.corvane.RemoveInstallerHelper";
inline constexpr std::string_view kInstallerIdentifier = "com.corvane.installer.macos";
inline constexpr std::string_view kHelperRunFolder = "/run/corvane";
inline constexpr std::string_view kHelperSocketPath = "/run/corvane/com.corvane.InstallerHelper.sock";

// `rootPrefix` + the socket path ("" gives the production path).
std::string helperSocketPath(std::string_view rootPrefix);

struct InstallAppRequest {
  std::string path;  // the app bundle to install for all users
  friend bool operator==(const InstallAppRequest&, const InstallAppRequest&) = default;
};
struct RemoveHelperRequest {
  std::string path;  // the installer's own bundle, which carries the remover
  friend bool operator==(const RemoveHelperRequest&, const RemoveHelperRequest&) = default;
};
using HelperRequest = std::variant<InstallAppRequest, RemoveHelperRequest>;

struct HelperProtocolError {
  enum class Code {
    tooLarge,       // a frame announces more than kHelperMessageLimit bytes
    truncated,      // the peer closed in the middle of a frame
    closed,         // the peer closed cleanly between frames
    notJson,        // the body is not a JSON object of the expected shape
    unknownMethod,  // "method" names no method of the protocol
    badPath,        // "path" is missing, empty, relative or holds a NUL
    io,             // reading or writing the socket failed (or timed out)
  };
  Code code;
  std::string message;
};

// The JSON bodies (no frame header).
std::string encodeRequest(const HelperRequest& request);
std::string encodeReply(bool reply);
std::expected<HelperRequest, HelperProtocolError> parseRequest(std::string_view body);
std::expected<bool, HelperProtocolError> parseReply(std::string_view body);

// A frame: header + body. The body must not exceed kHelperMessageLimit.
std::string encodeFrame(std::string_view body);

// Takes one frame off the front of `buffer`. Nothing (no value) when the buffer holds only part
// of a frame so far; `tooLarge` as soon as the header announces an oversized body.
struct DecodedFrame {
  std::string_view body;
  std::size_t consumed = 0;
};
std::expected<std::optional<DecodedFrame>, HelperProtocolError> decodeFrame(std::string_view buffer);

// Blocking socket I/O, one frame at a time (EINTR retried; the socket may carry SO_RCVTIMEO).
// `readFrame` gives `closed` when the peer closes before the first byte of a frame, `truncated`
// when it closes inside one.
std::expected<std::string, HelperProtocolError> readFrame(int fd);
std::expected<void, HelperProtocolError> writeFrame(int fd, std::string_view body);

// Connects a stream socket to the helper's socket at `socketPath`.
std::expected<int, HelperProtocolError> connectToHelper(const std::string& socketPath);

}  // namespace shared
