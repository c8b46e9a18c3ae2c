// The parse tree of a template. Built once by the parser and only read
// afterwards; positions are byte offsets into the template text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "template/funcs.h"
#include "template/value.h"

namespace tmpl {

struct Pipe;

// One operand of a command.
struct Arg {
  enum class Kind {
    dot,       // .
    nil,       // nil
    constant,  // a string, number, character or boolean literal
    field,     // .A.B: `fields` on dot
    variable,  // $x.A.B: `name` then `fields`
    function,  // a built-in called by name
    chain,     // (pipeline).A.B: `fields` on `base`
    pipe,      // (pipeline)
  };
  Kind kind = Kind::dot;
  std::size_t pos = 0;
  std::size_t end = 0;
  Value constant;
  std::string name;
  detail::Builtin builtin = detail::Builtin::Print;
  std::vector<std::string> fields;
  std::unique_ptr<Arg> base;
  std::unique_ptr<Pipe> pipe;
};

// A function or value with its operands: `printf "%d" .X`.
struct Command {
  std::size_t pos = 0;
  std::size_t end = 0;
  std::vector<Arg> args;
};

// Commands joined by "|", optionally declaring (":=") or assigning ("=") variables.
struct Pipe {
  std::size_t pos = 0;
  std::size_t end = 0;
  bool isAssign = false;
  std::vector<std::string> decl;  // variable names, with their "$"
  std::vector<Command> cmds;
  // The whole pipeline is one field of dot, "{{.A}}": the commonest action,
  // which the executor prints without evaluating a pipeline (and with tag 0).
  bool isOneField = false;
  // Set by the module that runs the tree, after parsing and before the tree
  // is shared: the executor hands it to the printer with the value an action
  // prints. The language gives it no meaning.
  std::uint8_t printTag = 0;
};

struct Node;
using List = std::vector<Node>;

struct Node {
  enum class Kind { text, action, ifNode, rangeNode, withNode, breakNode, continueNode, templateCall };
  Kind kind = Kind::text;
  std::size_t pos = 0;
  std::string text;             // text: the bytes; templateCall: the template's name
  std::unique_ptr<Pipe> pipe;   // action, if, range, with; templateCall (may be null)
  List list;                    // if, range, with: the body
  List elseList;                // if, range, with: the {{else}} part ("else if" is an if inside it)
};

// A parsed template: the main body and the templates it defines.
struct Tree {
  std::string name;
  std::string text;  // the source, for line numbers and error context
  List root;
  std::map<std::string, List, std::less<>> defines;
};

}  // namespace tmpl
