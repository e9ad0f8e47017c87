/*
 * Reads, writes and checks the text manifest that gets signed: three header lines, then one line
 * for each file, folder or link. The parser accepts a single spelling of the data (fixed mode
 * width, canonical escapes, strict entry order), so that what serializeManifest writes can be read
 * back unchanged. Lookups by path are binary searches and depend on that order, which sortEntries
 * sets up and parseManifest enforces. Link targets need a separate call to checkLinksStayInside,
 * since parsing refuses absolute targets but lets ".." through.
 */
#include "platform/codesign/Manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace platform::codesign {
namespace {

constexpr std::string_view kMagic = "corvane-manifest 1";
constexpr std::size_t kMaxLinkHops = 40;

Error invalid(std::string message) { return Error{Error::Code::invalid, std::move(message)}; }

// Spaces separate fields and line breaks separate entries. Both are at or below 0x20, so an
// escaped path contains neither and splitFields cannot cut it.
bool needsEscape(unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '%'; }

// Upper case only, to match what escape writes; the hashes use lower case and go through fromHex.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (needsEscape(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decodes a path or target; only the canonical form (escapes exactly where needed) is accepted.
std::expected<std::string, Error> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (needsEscape(c)) return std::unexpected(invalid("unescaped byte in a path"));
      out += static_cast<char>(c);
      continue;
    }
    // Both digits must be present: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so it
    // is refused, while "%20" passes and gives a space.
    if (i + 2 >= text.size()) return std::unexpected(invalid("cut escape in a path"));
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::unexpected(invalid("bad escape in a path"));
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    // "%41" is refused because 'A' needs no escape. Otherwise two texts could name the same path.
    // A NUL would cut the name short in system calls.
    if (!needsEscape(byte) || byte == 0) return std::unexpected(invalid("needless or NUL escape in a path"));
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// Paths are relative to the bundle folder and already normal: a leading, trailing or doubled slash
// yields an empty part and is refused, as are "." and ".." as parts. The lone "." stands for the
// folder itself.
bool validPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty() || path.size() > kMaxPathLength) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// "." first, then byte order.
bool entryLess(std::string_view a, std::string_view b) {
  // Plain byte order would put a name such as "-a" (0x2d) before "." (0x2e), so the root is
  // handled apart.
  if (a == ".") return b != ".";
  if (b == ".") return false;
  return a < b;
}

// "a/b/c" gives "a/b" and "a" gives ".". The root is its own parent, so a caller that climbs or
// checks parents has to stop there.
std::string_view parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

// The whole text must be used up, and a value too large for T fails. A decimal with a leading zero
// is refused, except "0" itself; octal may have one because modes are written with a fixed four
// digits.
template <typename T>
bool parseNumber(std::string_view text, T& value, int base) {
  if (text.empty() || (text.size() > 1 && text[0] == '0' && base == 10)) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Two spaces in a row, or one at either end, give an empty field rather than being skipped, so
// stray spacing fails the later checks.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

// The fields are type, mode, size, hash, path and, for a link, its target. A file carries a hash,
// and the other types carry "-" in its place. The size of a link is the length of its decoded
// target, so a link to "a b" has size 3 although the text reads "a%20b".
std::expected<Entry, Error> parseEntry(std::string_view line) {
  const auto fields = splitFields(line);
  if (fields.size() != 5 && fields.size() != 6) return std::unexpected(invalid("an entry has the wrong number of fields"));
  Entry entry;
  if (fields[0] == "d") {
    entry.type = EntryType::directory;
  } else if (fields[0] == "f") {
    entry.type = EntryType::file;
  } else if (fields[0] == "l") {
    entry.type = EntryType::symlink;
  } else {
    return std::unexpected(invalid("unknown entry type"));
  }
  if (fields[1].size() != 4 || !parseNumber(fields[1], entry.mode, 8)) return std::unexpected(invalid("bad mode"));
  // 06000 covers the two set-ID bits; the sticky bit, 01000, is still allowed.
  if ((entry.mode & 06000) != 0) return std::unexpected(invalid("set-user-ID or set-group-ID entry"));
  if (!parseNumber(fields[2], entry.size, 10)) return std::unexpected(invalid("bad size"));
  if (entry.type == EntryType::file) {
    if (!fromHex(fields[3], entry.sha256.data(), entry.sha256.size())) return std::unexpected(invalid("bad hash"));
  } else if (fields[3] != "-") {
    return std::unexpected(invalid("a hash on an entry that is not a file"));
  }
  auto path = unescape(fields[4]);
  if (!path) return std::unexpected(path.error());
  if (!validPath(*path)) return std::unexpected(invalid("bad path"));
  entry.path = std::move(*path);
  if (entry.type == EntryType::symlink) {
    if (fields.size() != 6) return std::unexpected(invalid("a link without a target"));
    auto target = unescape(fields[5]);
    if (!target) return std::unexpected(target.error());
    if (target->empty() || target->size() > kMaxPathLength) return std::unexpected(invalid("bad link target"));
    if (target->front() == '/') return std::unexpected(invalid("absolute link target"));
    if (entry.size != target->size()) return std::unexpected(invalid("link size differs from its target"));
    entry.target = std::move(*target);
  } else if (fields.size() != 5) {
    return std::unexpected(invalid("a target on an entry that is not a link"));
  }
  if (entry.type == EntryType::directory && entry.size != 0) return std::unexpected(invalid("a folder with a size"));
  if (entry.path == "." && entry.type != EntryType::directory) return std::unexpected(invalid("the bundle root is not a folder"));
  return entry;
}

}  // namespace

// The allowed characters include no space or line break, which lets serializeManifest write the
// identifier without escaping.
bool isValidIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaxIdentifierLength) return false;
  return std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

// Bytes decoded before a bad digit stay in out, so the buffer means nothing when this returns
// false.
bool fromHex(std::string_view hex, std::uint8_t* out, std::size_t size) {
  if (hex.size() != size * 2) return false;
  auto digit = [](char c) { return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1; };
  for (std::size_t i = 0; i < size; ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// Needs entries sorted by entryLess. lower_bound gives the first entry not before the path, which
// may be a different one, hence the comparison. The pointer is into the vector and lasts until the
// vector changes.
const Entry* Manifest::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const Entry& entry, std::string_view p) { return entryLess(entry.path, p); });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

void sortEntries(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return entryLess(a.path, b.path); });
}

std::expected<Manifest, Error> parseManifest(std::string_view text) {
  if (text.size() > kMaxManifestSize) return std::unexpected(invalid("manifest too large"));
  if (text.empty() || text.back() != '\n') return std::unexpected(invalid("manifest does not end with a line break"));
  Manifest manifest;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    // A line break is found each time, because the text is known to end with one.
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (lineNumber == 1) {
      if (line != kMagic) return std::unexpected(invalid("not a manifest"));
    } else if (lineNumber == 2) {
      if (!line.starts_with("identifier ") || !isValidIdentifier(line.substr(11))) {
        return std::unexpected(invalid("bad identifier line"));
      }
      manifest.identifier = std::string(line.substr(11));
    } else if (lineNumber == 3) {
      // substr throws when it starts past the end, and this runs before the prefix is checked, so
      // the start is capped at the line length.
      const std::string_view team = line.substr(std::min<std::size_t>(5, line.size()));
      if (!line.starts_with("team ") || team.size() != kTeamIdentifierLength ||
          !std::all_of(team.begin(), team.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); })) {
        return std::unexpected(invalid("bad team line"));
      }
      manifest.teamIdentifier = std::string(team);
    } else {
      auto entry = parseEntry(line);
      if (!entry) {
        return std::unexpected(invalid(fmt::format("line {}: {}", lineNumber, entry.error().message)));
      }
      // Strictly ascending order also rules out duplicates, since a path is not less than itself.
      if (!manifest.entries.empty() && !entryLess(manifest.entries.back().path, entry->path)) {
        return std::unexpected(invalid(fmt::format("line {}: entries out of order or repeated", lineNumber)));
      }
      manifest.entries.push_back(std::move(*entry));
    }
  }
  if (lineNumber < 4) return std::unexpected(invalid("manifest lists nothing"));
  if (manifest.isBundle()) {
    // Every entry hangs off a listed folder.
    for (const Entry& entry : manifest.entries) {
      if (entry.path == ".") continue;
      // Parents are entries too and get the same check, so the whole chain up to "." consists of
      // listed folders.
      const Entry* parent = manifest.find(parentOf(entry.path));
      if (parent == nullptr || parent->type != EntryType::directory) {
        return std::unexpected(invalid("an entry whose folder is not listed"));
      }
    }
  } else if (manifest.entries.size() != 1 || manifest.entries.front().type != EntryType::file ||
             manifest.entries.front().path.find('/') != std::string::npos) {
    return std::unexpected(invalid("a manifest without a bundle folder must list one file"));
  }
  return manifest;
}

std::string serializeManifest(const Manifest& manifest) {
  std::string out;
  out.reserve(64 + manifest.entries.size() * 120);
  out += kMagic;
  out += "\nidentifier ";
  out += manifest.identifier;
  out += "\nteam ";
  out += manifest.teamIdentifier;
  out += '\n';
  for (const Entry& entry : manifest.entries) {
    // The enum value is written as a character and has to be the letter that parseEntry reads
    // back.
    out += static_cast<char>(entry.type);
    out += fmt::format(" {:04o} {} ", entry.mode, entry.size);
    out += entry.type == EntryType::file ? toHex(entry.sha256.data(), entry.sha256.size()) : std::string("-");
    out += ' ';
    out += escape(entry.path);
    if (entry.type == EntryType::symlink) {
      out += ' ';
      out += escape(entry.target);
    }
    out += '\n';
  }
  return out;
}

// Follows the links on paper, using the manifest alone and not the disk. From "a/b/l", the target
// "../../x" empties the stack [a, b] and ends at "x", which is inside; one more ".." would find
// the stack empty and fail.
std::expected<void, Error> checkLinksStayInside(const Manifest& manifest) {
  // The keys are views of the entries' own paths, so the manifest must stay unchanged while the
  // map is in use.
  std::unordered_map<std::string_view, const Entry*> links;
  for (const Entry& entry : manifest.entries) {
    if (entry.type == EntryType::symlink) links.emplace(entry.path, &entry);
  }
  for (const auto& [path, link] : links) {
    // Resolve the way the kernel would: component by component from the link's folder, expanding
    // every listed link met on the way. ".." above the bundle folder is an escape.
    std::vector<std::string> stack;
    // Splits the link's folder into its parts, innermost first, and inserts each at the front. A
    // link at the top level starts with an empty stack.
    for (std::string_view dir = parentOf(path); dir != ".";) {
      const std::size_t slash = dir.rfind('/');
      stack.insert(stack.begin(), std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1)));
      if (slash == std::string_view::npos) break;
      dir = dir.substr(0, slash);
    }
    std::vector<std::string> pending;  // components still to walk, last one first
    auto push = [&pending](std::string_view target) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      while (start <= target.size()) {
        const std::size_t slash = target.find('/', start);
        const std::size_t stop = slash == std::string_view::npos ? target.size() : slash;
        if (stop > start) parts.emplace_back(target.substr(start, stop - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      // Reversed, so the first part of the target is on top and is walked next, ahead of what was
      // already waiting. With [e, d] pending, if d links to "x/y" the list becomes [e, y, x], and
      // the walk goes x, y, e.
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    if (link->target.empty() || link->target.front() == '/') {
      return std::unexpected(invalid(fmt::format("link leaves the bundle: {}", path)));
    }
    push(link->target);
    // Starts at 1 for the link being checked, so the 40th expansion makes 41 and fails. This is
    // what ends the loop for links that lead back to themselves.
    std::size_t hops = 1;
    while (!pending.empty()) {
      std::string part = std::move(pending.back());
      pending.pop_back();
      if (part == ".") continue;
      if (part == "..") {
        if (stack.empty()) return std::unexpected(invalid(fmt::format("link leaves the bundle: {}", path)));
        stack.pop_back();
        continue;
      }
      std::string joined;
      for (const auto& s : stack) {
        joined += s;
        joined += '/';
      }
      joined += part;
      auto next = links.find(joined);
      // Names that are not listed links count as ordinary parts, so a target that does not exist
      // passes if it stays inside. The stack therefore holds expanded folders, and ".." steps out
      // of the real one.
      if (next == links.end()) {
        stack.push_back(std::move(part));
        continue;
      }
      if (++hops > kMaxLinkHops) return std::unexpected(invalid(fmt::format("too many links: {}", path)));
      const std::string& target = next->second->target;
      if (target.empty() || target.front() == '/') {
        return std::unexpected(invalid(fmt::format("link leaves the bundle: {}", path)));
      }
      push(target);
    }
  }
  return {};
}

}  // namespace platform::codesign
