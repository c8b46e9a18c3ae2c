// Parses template text into a Tree.
//
// Besides the grammar, the parser checks what can be known before running:
// every function name is a built-in, every variable is declared in an
// enclosing scope, {{break}} and {{continue}} sit inside a {{range}}, and
// nesting (control structures and parentheses) stays within kMaxNesting.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "template/error.h"
#include "template/tree.h"

namespace tmpl {

// Deeper nesting is refused, so hostile templates cannot exhaust the stack
// of the parser or of the executor, which recurses along the same tree.
inline constexpr int kMaxNesting = 1000;

// Errors read "template: <name>:<line>: <what is wrong>". The tree is the
// caller's to annotate (Pipe::printTag) before it shares it; it is only read
// while it executes.
[[nodiscard]] std::expected<std::shared_ptr<Tree>, Error> parseTree(std::string name, std::string_view text);

// The 1-based line of byte offset `pos` of the tree's text, for errors.
[[nodiscard]] int lineOf(const Tree& tree, std::size_t pos);

}  // namespace tmpl
