/*
 * Builds the text side of effects: the label of a named operation, and the indented lines printed
 * for a whole tree of labels. Labels come from a function name, its arguments and an output type
 * name. Lines come from a depth-first walk, and can then be split further wherever a label holds a
 * line break.
 */
#include "architecture/Effect.h"

namespace architecture {
namespace {

constexpr std::size_t indentWidth = 4;
constexpr std::string_view bullet = "\xE2\x96\xBF ";  // "▿ "

void appendLines(const Tree<std::string>& node, std::size_t depth, std::vector<std::string>& lines) {
  // A merge adds no line and no indent: its children print at the merge's own depth, so nested
  // merges come out flat.
  if (node.value == "merge") {
    for (const auto& child : node.children()) appendLines(child, depth, lines);
    return;
  }
  std::string line(indentWidth * depth, ' ');
  line.append(bullet).append(node.value);
  lines.push_back(std::move(line));
  for (const auto& child : node.children()) appendLines(child, depth + 1, lines);
}

// Without a parenthesis, find gives npos and substr keeps the whole name.
std::string_view baseName(std::string_view declared) {
  return declared.substr(0, declared.find('('));
}

}  // namespace

std::string describeArguments(std::span<const Argument> arguments) {
  std::string out = "(";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& text = arguments[i].text();
    out += text ? *text : std::string("nil");
  }
  out += ")";
  return out;
}

std::string describeEffectSignature(std::string_view function, std::span<const Argument> arguments,
                                    std::string_view outputTypeName) {
  std::string out(baseName(function));
  out += ": ";
  out += describeArguments(arguments);
  out += " -> Effect<";
  out += outputTypeName;
  out += ">";
  return out;
}

std::vector<std::string> descriptionLines(const Tree<std::string>& tree) {
  std::vector<std::string> lines;
  appendLines(tree, 0, lines);
  return lines;
}

std::vector<std::string> debugView(const std::vector<std::string>& lines) {
  std::vector<std::string> entries;
  for (const auto& line : lines) {
    std::string_view rest = line;
    // Empty pieces are dropped, so "a\n\nb\n" gives the two entries a and b.
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto piece = rest.substr(0, end);
      if (!piece.empty()) entries.emplace_back(piece);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return entries;
}

}  // namespace architecture
