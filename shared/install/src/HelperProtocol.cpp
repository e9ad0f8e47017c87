/*
 * Turns helper requests and replies into JSON and carries them over a Unix stream socket. Each
 * message travels as a frame: a four-byte length, highest byte first, then the body. A client goes
 * through connectToHelper, encodeRequest, writeFrame, readFrame and parseReply; the other end
 * pairs readFrame with parseRequest and answers with encodeReply and writeFrame. decodeFrame does
 * the work of readFrame on bytes already in memory. No state is kept between calls, and protocol
 * failures come back as a HelperProtocolError whose code tells the kinds apart.
 */
#include "shared/install/HelperProtocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "shared/install/LogText.h"

namespace shared {
namespace {

// The bare std::unexpected converts to an expected of whatever value type the caller returns, so
// one function serves them all.
std::unexpected<HelperProtocolError> fail(HelperProtocolError::Code code, std::string message) {
  return std::unexpected(HelperProtocolError{code, std::move(message)});
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// A JSON string can hold a zero byte, and system calls stop at it: "/a", a zero byte and "b" would
// be checked as one path and used as "/a".
bool absolutePath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// Reads exactly `size` bytes. `got` counts what arrived before an end of stream.
std::expected<void, HelperProtocolError> readExactly(int fd, char* into, std::size_t size, std::size_t& got) {
  got = 0;
  // A stream keeps no message boundaries, so one recv may bring 1 of 4 header bytes and the next
  // the other 3. A size of zero returns at once without touching the socket.
  while (got < size) {
    const ssize_t n = ::recv(fd, into + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(HelperProtocolError::Code::io, fmt::format("read failed: {}", errnoText(errno)));
    if (n == 0) return fail(HelperProtocolError::Code::truncated, "connection closed inside a message");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string helperSocketPath(std::string_view rootPrefix) {
  return std::string(rootPrefix) + std::string(kHelperSocketPath);
}

std::string encodeRequest(const HelperRequest& request) {
  nlohmann::json body;
  if (const auto* install = std::get_if<InstallAppRequest>(&request)) {
    body = {{"method", "installApp"}, {"path", install->path}};
  } else {
    // Whatever is not an install is taken for a removal, and std::get throws on any other
    // alternative: a new request type needs its own branch here and in parseRequest.
    body = {{"method", "removeHelper"}, {"path", std::get<RemoveHelperRequest>(request).path}};
  }
  // Paths are bytes on Linux: a name that is not UTF-8 is replaced rather than thrown on.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encodeReply(bool reply) { return nlohmann::json{{"reply", reply}}.dump(); }

std::expected<HelperRequest, HelperProtocolError> parseRequest(std::string_view body) {
  if (body.size() > kHelperMessageLimit) return fail(HelperProtocolError::Code::tooLarge, "message too large");
  // With exceptions off, bad JSON comes back as a discarded value, which the next line turns into
  // an error.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail(HelperProtocolError::Code::notJson, "message is not a JSON object");
  const auto method = json.find("method");
  if (method == json.end() || !method->is_string()) return fail(HelperProtocolError::Code::notJson, "message has no method");
  const auto path = json.find("path");
  if (path == json.end() || !path->is_string()) return fail(HelperProtocolError::Code::badPath, "message has no path");
  const auto& text = path->get_ref<const std::string&>();
  // The path is checked before the method's name is compared, so a request wrong in both reports
  // badPath. The text came from the peer, hence logText around it in the message.
  if (!absolutePath(text)) return fail(HelperProtocolError::Code::badPath, "path is not absolute: " + logText(text));
  const auto& name = method->get_ref<const std::string&>();
  if (name == "installApp") return InstallAppRequest{text};
  if (name == "removeHelper") return RemoveHelperRequest{text};
  return fail(HelperProtocolError::Code::unknownMethod, "unknown method: " + logText(name));
}

std::expected<bool, HelperProtocolError> parseReply(std::string_view body) {
  if (body.size() > kHelperMessageLimit) return fail(HelperProtocolError::Code::tooLarge, "message too large");
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail(HelperProtocolError::Code::notJson, "reply is not a JSON object");
  const auto reply = json.find("reply");
  // Only a JSON true or false counts; 1 or "true" is an error, not a yes.
  if (reply == json.end() || !reply->is_boolean()) return fail(HelperProtocolError::Code::notJson, "reply has no boolean");
  return reply->get<bool>();
}

// The length must fit 32 bits; writeFrame makes sure of the limit before it calls this. A body of
// 300 bytes (0x12c) gets the header 00 00 01 2c.
std::string encodeFrame(std::string_view body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(kHelperFrameHeaderSize + body.size());
  frame.push_back(static_cast<char>((size >> 24) & 0xff));
  frame.push_back(static_cast<char>((size >> 16) & 0xff));
  frame.push_back(static_cast<char>((size >> 8) & 0xff));
  frame.push_back(static_cast<char>(size & 0xff));
  frame.append(body);
  return frame;
}

namespace {
std::uint32_t frameLength(const char* header) {
  // Plain char may be signed, and a byte such as 0xff would then widen to a negative number and
  // spoil the bits above it.
  const auto* bytes = reinterpret_cast<const unsigned char*>(header);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}
}  // namespace

// An empty optional means that more bytes are needed, not that something failed. With a header
// saying 5, a buffer of 8 bytes gives nothing yet; one of 12 gives the 5-byte body and a size of
// 9, leaving 3 bytes for the next frame.
std::expected<std::optional<DecodedFrame>, HelperProtocolError> decodeFrame(std::string_view buffer) {
  if (buffer.size() < kHelperFrameHeaderSize) return std::nullopt;
  const std::uint32_t length = frameLength(buffer.data());
  // Judged from the header alone, so a caller does not go on collecting a body that will be
  // refused.
  if (length > kHelperMessageLimit) {
    return fail(HelperProtocolError::Code::tooLarge, fmt::format("message of {} bytes is too large", length));
  }
  if (buffer.size() - kHelperFrameHeaderSize < length) return std::nullopt;
  return DecodedFrame{buffer.substr(kHelperFrameHeaderSize, length), kHelperFrameHeaderSize + length};
}

std::expected<std::string, HelperProtocolError> readFrame(int fd) {
  char header[kHelperFrameHeaderSize];
  std::size_t got = 0;
  if (auto read = readExactly(fd, header, sizeof header, got); !read) {
    // An end of stream before the first header byte falls between messages and is reported as
    // closed; after 1 to 3 header bytes, or inside the body, it stays truncated.
    if (read.error().code == HelperProtocolError::Code::truncated && got == 0) {
      return fail(HelperProtocolError::Code::closed, "connection closed");
    }
    return std::unexpected(read.error());
  }
  const std::uint32_t length = frameLength(header);
  // Must come before the body is allocated, since the peer chooses this number and it can reach 4
  // GiB.
  if (length > kHelperMessageLimit) {
    return fail(HelperProtocolError::Code::tooLarge, fmt::format("message of {} bytes is too large", length));
  }
  std::string body(length, '\0');
  if (auto read = readExactly(fd, body.data(), length, got); !read) return std::unexpected(read.error());
  return body;
}

std::expected<void, HelperProtocolError> writeFrame(int fd, std::string_view body) {
  if (body.size() > kHelperMessageLimit) return fail(HelperProtocolError::Code::tooLarge, "message too large");
  const std::string frame = encodeFrame(body);
  for (std::size_t done = 0; done < frame.size();) {
    // send may take only part of the frame, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // vanished peer into an EPIPE error; without it SIGPIPE would end the process by default.
    const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(HelperProtocolError::Code::io, fmt::format("write failed: {}", errnoText(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// On success the caller owns the descriptor and must close it.
std::expected<int, HelperProtocolError> connectToHelper(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too: the last byte stays zero from the initialization
  // and ends the string.
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    return fail(HelperProtocolError::Code::io, "socket path too long: " + socketPath);
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(HelperProtocolError::Code::io, fmt::format("socket failed: {}", errnoText(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, so the reason is kept first.
    const int error = errno;
    ::close(fd);
    return fail(HelperProtocolError::Code::io, fmt::format("could not connect to {}: {}", socketPath, errnoText(error)));
  }
  return fd;
}

}  // namespace shared
