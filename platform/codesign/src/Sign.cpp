/*
 * Signs a bundle folder or a single regular file. Each item is turned into a manifest entry, and
 * finish sorts the entries and checks that the result can be read back; its text is then signed
 * and written to disk. A bundle gets two files under Contents/CodeSignature, while a single file
 * gets one neighbour holding the signature line and the manifest together. The steps for a bundle
 * depend on their order: signature folders first, old signature removed, tree walked, new files
 * written.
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

// Reads errno, so it has to run before another call can change it.
Error ioError(std::string what) { return Error{Error::Code::io, fmt::format("{}: {}", what, std::strerror(errno))}; }

// Removing the old name and creating with O_EXCL means the text goes into a new file, never
// through a link or into a file that other names share.
std::expected<void, Error> writeFileAt(int dirFd, const char* name, std::string_view text) {
  if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) return std::unexpected(ioError(fmt::format("cannot replace {}", name)));
  Fd fd(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(ioError(fmt::format("cannot write {}", name)));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd.get(), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return std::unexpected(ioError(fmt::format("cannot write {}", name)));
    done += static_cast<std::size_t>(put);
  }
  // The mode given to openat is narrowed by the umask; fchmod sets it exactly.
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) return std::unexpected(ioError(fmt::format("cannot write {}", name)));
  return {};
}

std::expected<Fd, Error> makeFolderAt(int dirFd, const char* name) {
  // An existing folder is kept. If the name is a link or a file instead, the open below fails.
  if (::mkdirat(dirFd, name, 0755) != 0 && errno != EEXIST) return std::unexpected(ioError(fmt::format("cannot make {}", name)));
  Fd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(ioError(fmt::format("cannot open {}", name)));
  return fd;
}

std::expected<Entry, Error> describe(const detail::WalkItem& item) {
  auto type = detail::entryTypeOf(item.path, item.st);
  if (!type) return std::unexpected(type.error());
  Entry entry;
  entry.type = *type;
  entry.path = std::string(item.path);
  entry.mode = item.st.st_mode & 07777;
  if (*type == EntryType::file) {
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place. The size comes
    // from the bytes hashed and not from item.st, so hash and size describe the same read.
    Fd fd(::openat(item.dirFd, item.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || !detail::hashFd(fd.get(), entry.sha256, entry.size)) {
      return std::unexpected(Error{Error::Code::unreadable, fmt::format("cannot read {}", item.path)});
    }
  } else if (*type == EntryType::symlink) {
    // The extra byte reveals a target that is too long: readlinkat cuts silently, so a length
    // above kMaxPathLength means it did not fit.
    std::string target(kMaxPathLength + 1, '\0');
    const ssize_t length = ::readlinkat(item.dirFd, item.name, target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) > kMaxPathLength) {
      return std::unexpected(Error{Error::Code::unreadable, fmt::format("cannot read the link {}", item.path)});
    }
    target.resize(static_cast<std::size_t>(length));
    entry.target = std::move(target);
    entry.size = entry.target.size();
  }
  return entry;
}

std::expected<Manifest, Error> finish(Manifest manifest) {
  // Sorting comes first because the read-back below refuses entries out of order.
  sortEntries(manifest.entries);
  if (auto links = checkLinksStayInside(manifest); !links) return std::unexpected(links.error());
  // What we write must read back as the same manifest: this refuses names a manifest cannot hold.
  auto reread = parseManifest(serializeManifest(manifest));
  if (!reread) return std::unexpected(reread.error());
  return manifest;
}

}  // namespace

std::expected<Manifest, Error> signPath(const std::string& path, std::string_view identifier, const Key& key) {
  if (!isValidIdentifier(identifier)) return std::unexpected(Error{Error::Code::invalid, "bad identifier"});
  if (!key.hasPrivate()) return std::unexpected(Error{Error::Code::badKey, "signing needs a private key"});
  Fd root(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!root || ::fstat(root.get(), &st) != 0) return std::unexpected(Error{Error::Code::unreadable, fmt::format("cannot open {}", path)});
  Manifest manifest;
  manifest.identifier = std::string(identifier);
  manifest.teamIdentifier = key.fingerprint();

  if (S_ISREG(st.st_mode)) {
    // Just the last part of the path is recorded, and verifyPath compares it with the name it is
    // given.
    const std::string name = std::filesystem::path(path).filename().string();
    auto entry = describe(detail::WalkItem{name, AT_FDCWD, path.c_str(), st});
    if (!entry) return std::unexpected(entry.error());
    manifest.entries.push_back(std::move(*entry));
    auto done = finish(std::move(manifest));
    if (!done) return done;
    const std::string text = serializeManifest(*done);
    auto signature = key.sign(text);
    if (!signature) return std::unexpected(signature.error());
    const std::string sigPath = path + std::string(kLoneSignatureSuffix);
    if (auto ok = writeFileAt(AT_FDCWD, sigPath.c_str(), signatureLine(*signature) + text); !ok) return std::unexpected(ok.error());
    return done;
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error{Error::Code::invalid, "only a folder or a regular file can be signed"});

  // Both folders must exist before the walk so that they are listed with the rest. Adding files to
  // them later does not alter their entries, which record a mode but no size.
  auto contents = makeFolderAt(root.get(), "Contents");
  if (!contents) return std::unexpected(contents.error());
  auto signatures = makeFolderAt(contents->get(), "CodeSignature");
  if (!signatures) return std::unexpected(signatures.error());
  // Removed up front, so that a failure further on leaves the bundle unsigned instead of carrying
  // a signature for older contents.
  for (const char* name : {"Manifest", "Manifest.sig"}) {
    if (::unlinkat(signatures->get(), name, 0) != 0 && errno != ENOENT) return std::unexpected(ioError("cannot remove the old signature"));
  }
  auto walked = detail::walkTree(root.get(), [&](const detail::WalkItem& item) -> std::expected<void, Error> {
    if (detail::isOwnSignatureFile(item.path)) return {};
    auto entry = describe(item);
    if (!entry) return std::unexpected(entry.error());
    manifest.entries.push_back(std::move(*entry));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  auto done = finish(std::move(manifest));
  if (!done) return done;
  const std::string text = serializeManifest(*done);
  auto signature = key.sign(text);
  if (!signature) return std::unexpected(signature.error());
  // The very text that was signed is written, and the signature goes last. If the work stops in
  // between, the bundle reads as not signed.
  if (auto ok = writeFileAt(signatures->get(), "Manifest", text); !ok) return std::unexpected(ok.error());
  if (auto ok = writeFileAt(signatures->get(), "Manifest.sig", signatureLine(*signature)); !ok) return std::unexpected(ok.error());
  return done;
}

}  // namespace platform::codesign
