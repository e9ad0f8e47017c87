/*
 * Checks a bundle or a single program against its signed manifest. The signature is verified over
 * the raw text before that text is parsed, then come the header and, for a bundle, the links. A
 * bundle is then walked and compared item by item in both directions, so extra, changed and
 * missing items all fail, and nested bundles are matched against the outer manifest. Errors marked
 * invalid mean the check failed, while unreadable means it could not be carried out.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Internal.h"
#include "platform/codesign/CodeSign.h"

namespace platform::codesign {
namespace {

using detail::Fd;

constexpr std::size_t kMaxSignatureFileSize = 1 << 20;

Error invalid(std::string message) { return Error{Error::Code::invalid, std::move(message)}; }
Error unreadable(std::string message) { return Error{Error::Code::unreadable, std::move(message)}; }

// A signature file below the bundle: absent means unsigned, which is a failed check, not an
// unreadable bundle.
std::expected<std::string, Error> readSignatureFile(int rootFd, std::string_view relative, std::size_t limit) {
  // O_NONBLOCK keeps a FIFO under this name from blocking the open; readAll then refuses it as not
  // a regular file.
  auto fd = detail::openBelow(rootFd, relative, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error() == ENOENT || fd.error() == ENOTDIR) return std::unexpected(invalid(fmt::format("not signed: no {}", relative)));
    return std::unexpected(unreadable(fmt::format("cannot read {}: {}", relative, std::strerror(fd.error()))));
  }
  auto text = detail::readAll(fd->get(), limit);
  if (!text) {
    if (text.error() == EINVAL || text.error() == EFBIG) return std::unexpected(invalid(fmt::format("{} is not a signature file", relative)));
    return std::unexpected(unreadable(fmt::format("cannot read {}: {}", relative, std::strerror(text.error()))));
  }
  return std::move(*text);
}

std::expected<void, Error> checkHeader(const Manifest& manifest, const Key& key, std::optional<std::string_view> expectedIdentifier) {
  // The team identifier can be recomputed from the key, so a manifest naming another team fails
  // even when its signature is good. Without an expected identifier, whatever name the manifest
  // gives is accepted.
  if (manifest.teamIdentifier != key.fingerprint()) return std::unexpected(invalid("team identifier is not the key's"));
  if (expectedIdentifier && manifest.identifier != *expectedIdentifier) {
    return std::unexpected(invalid(fmt::format("identifier {} is not {}", manifest.identifier, *expectedIdentifier)));
  }
  return {};
}

std::expected<Manifest, Error> openSigned(std::string_view text, std::span<const std::uint8_t> signature, const Key& key) {
  // The parser sees the text only after the key has vouched for these exact bytes.
  if (!key.verify(text, signature)) return std::unexpected(invalid("the signature does not verify"));
  return parseManifest(text);
}

// Whether the file holds exactly the signed bytes. Reading stops past the signed size, so a file
// that grows while it is checked costs no more than the one that was signed.
bool sameFile(const Entry& entry, int fd) {
  Digest digest{};
  std::uint64_t size = 0;
  // hashFd reads from the current offset, so the descriptor must be at the start of the file. It
  // fills in size and digest, which is why it stands first in the condition.
  return detail::hashFd(fd, digest, size, entry.size) && size == entry.size && digest == entry.sha256;
}

// One disk entry against its manifest entry.
std::expected<void, Error> compare(const detail::WalkItem& item, const Entry* entry) {
  // The type is settled before the null check, so a device or a set-ID file is named as such even
  // when it is not listed.
  auto type = detail::entryTypeOf(item.path, item.st);
  if (!type) return std::unexpected(type.error());
  if (entry == nullptr) return std::unexpected(invalid(fmt::format("not in the manifest: {}", item.path)));
  if (entry->type != *type || entry->mode != (item.st.st_mode & 07777u)) {
    return std::unexpected(invalid(fmt::format("type or mode differs: {}", item.path)));
  }
  if (*type == EntryType::file) {
    // A cheap test that spares hashing a file whose size already differs.
    if (static_cast<std::uint64_t>(item.st.st_size) != entry->size) return std::unexpected(invalid(fmt::format("size differs: {}", item.path)));
    Fd fd(::openat(item.dirFd, item.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    // Makes sure that the file about to be hashed is the one whose mode and size were just
    // compared.
    if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != item.st.st_ino || opened.st_dev != item.st.st_dev) {
      return std::unexpected(invalid(fmt::format("cannot read {}", item.path)));
    }
    if (!sameFile(*entry, fd.get())) return std::unexpected(invalid(fmt::format("contents differ: {}", item.path)));
  } else if (*type == EntryType::symlink) {
    // parseEntry allows targets up to kMaxPathLength. A longer one on disk fills the extra byte
    // and so differs in length, even though readlinkat cut it.
    std::string target(kMaxPathLength + 1, '\0');
    const ssize_t length = ::readlinkat(item.dirFd, item.name, target.data(), target.size());
    if (length < 0) return std::unexpected(invalid(fmt::format("cannot read the link {}", item.path)));
    target.resize(static_cast<std::size_t>(length));
    if (target != entry->target) return std::unexpected(invalid(fmt::format("link target differs: {}", item.path)));
  }
  return {};
}

// A signed bundle inside the bundle: its own manifest must verify with the same key and list
// exactly what the outer manifest lists below it.
std::expected<void, Error> checkNested(int rootFd, const Manifest& outer, std::string_view prefix, const Key& key) {
  const std::string manifestPath = fmt::format("{}/{}", prefix, kManifestPath);
  const std::string signaturePath = fmt::format("{}/{}", prefix, kManifestSignaturePath);
  const Entry* manifestEntry = outer.find(manifestPath);
  const Entry* signatureEntry = outer.find(signaturePath);
  // The caller found the manifest in the outer list; the signature next to it must be listed too.
  if (manifestEntry == nullptr || signatureEntry == nullptr) return std::unexpected(invalid(fmt::format("nested code not signed: {}", prefix)));
  auto text = readSignatureFile(rootFd, manifestPath, kMaxManifestSize);
  if (!text) return std::unexpected(text.error());
  auto line = readSignatureFile(rootFd, signaturePath, kMaxSignatureFileSize);
  if (!line) return std::unexpected(line.error());
  // The bytes read now must be the ones the outer walk hashed.
  if (detail::digestOf(*text) != manifestEntry->sha256 || detail::digestOf(*line) != signatureEntry->sha256) {
    return std::unexpected(invalid(fmt::format("nested signature changed: {}", prefix)));
  }
  auto signature = parseSignatureLine(*line);
  if (!signature) return std::unexpected(signature.error());
  auto nested = openSigned(*text, *signature, key);
  if (!nested) return std::unexpected(invalid(fmt::format("nested code {}: {}", prefix, nested.error().message)));
  if (!nested->isBundle()) return std::unexpected(invalid(fmt::format("nested code is not a bundle: {}", prefix)));
  // A nested bundle may have an identifier of its own, so just the team is compared.
  if (auto ok = checkHeader(*nested, key, std::nullopt); !ok) return ok;
  // Stricter than the outer check: the link "P/l" to "../x" stays inside the outer bundle, but
  // seen from P it climbs out and is refused.
  if (auto ok = checkLinksStayInside(*nested); !ok) return ok;
  std::size_t below = 0;
  const std::string folder = fmt::format("{}/", prefix);
  for (const Entry& entry : outer.entries) {
    // Counts what the nested manifest should list: its folder and the contents, without its two
    // signature files. A bundle P with nothing else in it gives 3: "P", "P/Contents" and
    // "P/Contents/CodeSignature". The slash at the end of folder keeps "P2/x" from counting as
    // part of P.
    if (entry.path == prefix || (entry.path.starts_with(folder) && entry.path != manifestPath && entry.path != signaturePath)) ++below;
  }
  if (below != nested->entries.size()) return std::unexpected(invalid(fmt::format("nested code lists other files: {}", prefix)));
  // Paths in a manifest are unique, so each nested entry finds a different outer one. Together
  // with the equal counts, this proves that both lists are the same.
  for (const Entry& entry : nested->entries) {
    // The nested root "." is the prefix itself in the outer manifest.
    const std::string full = entry.path == "." ? std::string(prefix) : folder + entry.path;
    const Entry* mine = outer.find(full);
    if (mine == nullptr || mine->type != entry.type || mine->mode != entry.mode || mine->size != entry.size ||
        mine->sha256 != entry.sha256 || mine->target != entry.target) {
      return std::unexpected(invalid(fmt::format("nested code differs: {}", full)));
    }
  }
  return {};
}

std::expected<Manifest, Error> verifyBundle(int rootFd, const Key& key, std::optional<std::string_view> expectedIdentifier) {
  auto text = readSignatureFile(rootFd, kManifestPath, kMaxManifestSize);
  if (!text) return std::unexpected(text.error());
  auto line = readSignatureFile(rootFd, kManifestSignaturePath, kMaxSignatureFileSize);
  if (!line) return std::unexpected(line.error());
  auto signature = parseSignatureLine(*line);
  if (!signature) return std::unexpected(signature.error());
  auto manifest = openSigned(*text, *signature, key);
  if (!manifest) return manifest;
  if (!manifest->isBundle()) return std::unexpected(invalid("the manifest is not a bundle's"));
  if (auto ok = checkHeader(*manifest, key, expectedIdentifier); !ok) return std::unexpected(ok.error());
  if (auto ok = checkLinksStayInside(*manifest); !ok) return std::unexpected(ok.error());

  // The walk finds items that are extra or changed, but it cannot notice one that is absent. These
  // marks, one for each entry, do that afterwards.
  std::vector<bool> seen(manifest->entries.size(), false);
  auto walked = detail::walkTree(rootFd, [&](const detail::WalkItem& item) -> std::expected<void, Error> {
    if (detail::isOwnSignatureFile(item.path)) {
      // These two files are not in the manifest, as it cannot hold its own hash. Their contents
      // were checked above, so only the type is left. A manifest that lists them anyway fails as
      // missing, because they are not marked as seen.
      if (!S_ISREG(item.st.st_mode)) return std::unexpected(invalid(fmt::format("not a regular file: {}", item.path)));
      return {};
    }
    const Entry* entry = manifest->find(item.path);
    // Has to succeed before the line below: it turns a null entry into an error, and the
    // subtraction needs a real pointer into the vector to give the index.
    if (auto ok = compare(item, entry); !ok) return ok;
    seen[static_cast<std::size_t>(entry - manifest->entries.data())] = true;
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return std::unexpected(invalid(fmt::format("missing: {}", manifest->entries[i].path)));
  }
  // A nested bundle is recognised by its manifest: for "P/" followed by kManifestPath, the prefix
  // is "P". Bundles deeper down are in the same outer list, so this loop reaches them without
  // recursion.
  const std::string suffix = fmt::format("/{}", kManifestPath);
  for (const Entry& entry : manifest->entries) {
    if (entry.path.ends_with(suffix)) {
      if (auto ok = checkNested(rootFd, *manifest, std::string_view(entry.path).substr(0, entry.path.size() - suffix.size()), key); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  return manifest;
}

// The `.sig` text of a lone program: the signature line, then the manifest.
std::expected<Manifest, Error> openLoneSignature(std::string_view sigText, const Key& key,
                                                 std::optional<std::string_view> expectedIdentifier) {
  const std::size_t lineEnd = sigText.find('\n');
  if (lineEnd == std::string_view::npos) return std::unexpected(invalid("malformed signature file"));
  // The line break goes along, as parseSignatureLine requires it. What follows it is exactly the
  // text that was signed.
  auto signature = parseSignatureLine(sigText.substr(0, lineEnd + 1));
  if (!signature) return std::unexpected(signature.error());
  auto manifest = openSigned(sigText.substr(lineEnd + 1), *signature, key);
  if (!manifest) return manifest;
  if (manifest->isBundle()) return std::unexpected(invalid("a bundle's manifest in a program's signature"));
  if (auto ok = checkHeader(*manifest, key, expectedIdentifier); !ok) return std::unexpected(ok.error());
  return manifest;
}

}  // namespace

// Checks contents and header, but neither the file's name nor its mode; verifyPath adds those. The
// signature is opened before the file is touched.
std::expected<Manifest, Error> verifyLoneFile(int fd, std::string_view signatureFileText, const Key& key,
                                              std::optional<std::string_view> expectedIdentifier) {
  auto manifest = openLoneSignature(signatureFileText, key, expectedIdentifier);
  if (!manifest) return manifest;
  // Hashing must start at the first byte wherever the caller left the offset. A descriptor that
  // cannot seek, such as a pipe, fails here.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(unreadable("cannot read the program"));
  // front() exists because parseManifest lets a manifest that is not a bundle's hold exactly one
  // file.
  if (!sameFile(manifest->entries.front(), fd)) return std::unexpected(invalid("contents differ"));
  return manifest;
}

std::expected<Manifest, Error> verifyPath(const std::string& path, const Key& key,
                                          std::optional<std::string_view> expectedIdentifier) {
  // Look before opening: the path may be anyone's choice, and opening a device can act on it.
  Fd place(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!place || ::fstat(place.get(), &st) != 0) return std::unexpected(unreadable(fmt::format("cannot open {}: {}", path, std::strerror(errno))));
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::unexpected(invalid("neither a bundle folder nor a program"));
  // Both forms open the object that was just inspected, through its descriptor, and do not look
  // the path up again, so a change of the path in between has no effect. The second form relies on
  // Linux's /proc being mounted.
  Fd root(S_ISDIR(st.st_mode) ? ::openat(place.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : ::open(fmt::format("/proc/self/fd/{}", place.get()).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!root) return std::unexpected(unreadable(fmt::format("cannot open {}: {}", path, std::strerror(errno))));
  if (S_ISDIR(st.st_mode)) return verifyBundle(root.get(), key, expectedIdentifier);

  const std::string sigPath = path + std::string(kLoneSignatureSuffix);
  // A link at the signature's name gives ELOOP and is treated as no signature.
  Fd sigFd(::open(sigPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!sigFd) {
    if (errno == ENOENT || errno == ELOOP) return std::unexpected(invalid("not signed: no " + sigPath));
    return std::unexpected(unreadable(fmt::format("cannot read {}: {}", sigPath, std::strerror(errno))));
  }
  auto sigText = detail::readAll(sigFd.get(), kMaxSignatureFileSize + kMaxPathLength * 4);
  if (!sigText) {
    if (sigText.error() == EINVAL || sigText.error() == EFBIG) return std::unexpected(invalid("not a signature file: " + sigPath));
    return std::unexpected(unreadable(fmt::format("cannot read {}: {}", sigPath, std::strerror(sigText.error()))));
  }
  auto manifest = verifyLoneFile(root.get(), *sigText, key, expectedIdentifier);
  if (!manifest) return manifest;
  const Entry& entry = manifest->entries.front();
  const std::string name = std::filesystem::path(path).filename().string();
  // The name is part of the signed text, so a signed program and its signature cannot be passed
  // off under another name.
  if (entry.path != name) return std::unexpected(invalid(fmt::format("the signature names {}, not {}", entry.path, name)));
  // st describes the same file that was hashed, as root was opened from place. The set-ID bits are
  // refused here.
  auto type = detail::entryTypeOf(name, st);
  if (!type) return std::unexpected(type.error());
  if (entry.mode != (st.st_mode & 07777u)) return std::unexpected(invalid("mode differs"));
  return manifest;
}

}  // namespace platform::codesign
