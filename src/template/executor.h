// The executor behind executeTree and executeTreeWith. Include it only in
// the source file that instantiates executeTreeWith for its printer: every
// instantiation compiles the whole walk for that printer's type.
#pragma once

#include <boost/container/small_vector.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "template/exec.h"
#include "template/methods.h"
#include "template/printf.h"

namespace tmpl {
namespace detail {

// A value during execution: `missing` is set for a map key that is not there.
struct Val {
  Value value;
  bool missing = false;
};

// How a walk ended: normally, or at a {{break}} or {{continue}}.
enum class Flow { normal, breakLoop, continueLoop };

// Thrown inside the executor only; executeTree turns it into an Error.
struct ExecFailure {
  std::string message;
};

// P is the printer's own type where it is known, so that its calls for every
// text and value need no virtual dispatch.
template <class P>
class Executor {
 public:
  Executor(const Tree& tree, P& printer, const ExecLimits& limits)
      : tree_(tree), printer_(printer), limits_(limits), name_(tree.name) {}

  void run(const Value& data) {
    Val dot{data};
    vars_.push_back({"$", dot});
    walkList(dot, tree_.root);
  }

 private:
  struct Variable {
    std::string_view name;
    Val value;
  };

  [[noreturn]] void fail(std::size_t pos, std::size_t end, const std::string& message) const {
    std::string_view text = tree_.text;
    std::size_t lineStart = text.rfind('\n', pos == 0 ? 0 : pos - 1);
    std::size_t column = lineStart == std::string_view::npos || pos == 0 ? pos : pos - lineStart - 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) line += text[i] == '\n';
    std::string location = "template: " + tree_.name + ":" + std::to_string(line) + ":" + std::to_string(column) +
                           ": executing " + quoteString(name_);
    if (end > pos) {
      std::string_view context = text.substr(pos, end - pos);
      location += " at <" + std::string(context) + ">";
    }
    throw ExecFailure{location + ": " + message};
  }
  [[noreturn]] void fail(const Arg& at, const std::string& message) const { fail(at.pos, at.end, message); }
  [[noreturn]] void fail(const Command& at, const std::string& message) const { fail(at.pos, at.end, message); }

  void step(std::size_t pos) {
    if (limits_.maxSteps != 0 && ++steps_ > limits_.maxSteps) fail(pos, pos, "execution step limit exceeded");
  }

  // Nodes ------------------------------------------------------------------

  Flow walkList(const Val& dot, const List& list) {
    const Object* record = recordOf(dot);
    for (const Node& node : list) {
      // Text and one-field actions, most of the nodes of a page, go straight
      // to the printer.
      if (node.kind == Node::Kind::text) {
        step(node.pos);
        if (!printer_.text(node.text)) failWrite(node.pos, node.pos);
        continue;
      }
      if (record != nullptr && node.kind == Node::Kind::action && node.pipe->isOneField) {
        printField(*record, node);
        continue;
      }
      if (Flow flow = walk(dot, node); flow != Flow::normal) return flow;
    }
    return Flow::normal;
  }

  [[noreturn, gnu::cold, gnu::noinline]] void failWrite(std::size_t pos, std::size_t end) const {
    fail(pos, end, "write failed");
  }

  static const Object* recordOf(const Val& dot) {
    const Object* object = dot.missing ? nullptr : dot.value.object();
    return object != nullptr && object->kind() == Object::Kind::record ? object : nullptr;
  }

  // {{.A}} on a record, the most common action of all: prints the field as
  // the record hands it out, with no value made in between.
  void printField(const Object& record, const Node& node) {
    step(node.pos);
    const Pipe& pipe = *node.pipe;
    const Arg& arg = pipe.cmds[0].args[0];
    std::optional<Value> field = record.get(arg.fields[0]);
    if (!field) failNoField(arg);
    if (!printer_.value(*field, false, 0)) failWrite(pipe.pos, pipe.end);
  }

  [[noreturn, gnu::cold, gnu::noinline]] void failNoField(const Arg& arg) const {
    fail(arg, "can't evaluate field " + arg.fields[0] + " in type record");
  }

  // Counts one level of nesting for the life of a scope.
  class Nested {
   public:
    Nested(Executor& executor, std::size_t pos) : executor_(executor) {
      if (++executor_.nesting_ > kMaxExecNesting) {
        executor_.fail(pos, pos, "exceeded maximum nesting depth (" + std::to_string(kMaxExecNesting) + ")");
      }
    }
    ~Nested() { --executor_.nesting_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Executor& executor_;
  };

  // Every node but text, which walkList prints itself.
  Flow walk(const Val& dot, const Node& node) {
    step(node.pos);
    if (node.kind == Node::Kind::action) {
      printAction(dot, *node.pipe);
      return Flow::normal;
    }
    Nested nested(*this, node.pos);
    switch (node.kind) {
      case Node::Kind::text:
      case Node::Kind::action: break;
      case Node::Kind::ifNode:
      case Node::Kind::withNode: return walkIfOrWith(dot, node);
      case Node::Kind::rangeNode: return walkRange(dot, node);
      case Node::Kind::breakNode: return Flow::breakLoop;
      case Node::Kind::continueNode: return Flow::continueLoop;
      case Node::Kind::templateCall: return walkTemplate(dot, node);
    }
    return Flow::normal;
  }

  // An action's pipeline, printed unless it declares or assigns variables.
  void printAction(const Val& dot, const Pipe& pipe) {
    Val value = evalPipeline(dot, pipe);
    if (pipe.decl.empty() && !printer_.value(value.value, value.missing, pipe.printTag)) failWrite(pipe.pos, pipe.end);
  }

  Flow walkIfOrWith(const Val& dot, const Node& node) {
    std::size_t mark = vars_.size();
    Val value = evalPipeline(dot, *node.pipe);
    Flow flow = Flow::normal;
    if (!value.missing && truth(value.value)) {
      flow = walkList(node.kind == Node::Kind::withNode ? value : dot, node.list);
    } else if (!node.elseList.empty()) {
      flow = walkList(dot, node.elseList);
    }
    vars_.resize(mark);
    return flow;
  }

  // One pass of a range body with the loop variables set; false at {{break}}.
  bool iteration(const Node& node, std::size_t mark, const Val& index, const Val& element) {
    step(node.pos);
    const Pipe& pipe = *node.pipe;
    if (pipe.isAssign) {
      if (pipe.decl.size() == 1) setVar(pipe.decl[0], element);
      if (pipe.decl.size() == 2) {
        setVar(pipe.decl[0], index);
        setVar(pipe.decl[1], element);
      }
    } else if (pipe.decl.size() == 1) {
      vars_[mark].value = element;
    } else if (pipe.decl.size() == 2) {
      vars_[mark].value = index;
      vars_[mark + 1].value = element;
    }
    std::size_t bodyMark = vars_.size();
    Flow flow = walkList(element, node.list);
    vars_.resize(bodyMark);
    return flow != Flow::breakLoop;
  }

  Flow walkRange(const Val& dot, const Node& node) {
    std::size_t mark = vars_.size();
    Val value = evalPipeline(dot, *node.pipe);
    std::size_t loopMark = node.pipe->isAssign ? vars_.size() : mark;
    bool ran = false;
    const Object* object = value.value.object();
    if (value.missing || value.value.isNil()) {
      // Nothing to visit: the else part runs.
    } else if (const auto* count = std::get_if<std::int64_t>(&value.value.data)) {
      if (node.pipe->decl.size() > 1) {
        fail(node.pipe->pos, node.pipe->end, "can't use " + formatValue(value.value) + " to iterate over more than one variable");
      }
      for (std::int64_t i = 0; i < *count; ++i) {
        ran = true;
        if (!iteration(node, loopMark, Val{Value(i)}, Val{Value(i)})) break;
      }
    } else if (object != nullptr && object->kind() == Object::Kind::list) {
      for (std::size_t i = 0; i < object->size(); ++i) {
        ran = true;
        if (!iteration(node, loopMark, Val{Value(static_cast<std::int64_t>(i))}, Val{object->at(i)})) break;
      }
    } else if (object != nullptr && object->kind() == Object::Kind::map) {
      for (const std::string& key : object->keys()) {
        ran = true;
        if (!iteration(node, loopMark, Val{Value(key)}, Val{object->get(key).value_or(Value())})) break;
      }
    } else {
      fail(node.pipe->pos, node.pipe->end, "range can't iterate over value of type " + std::string(typeName(value.value)));
    }
    vars_.resize(mark);
    if (!ran && !node.elseList.empty()) return walkList(dot, node.elseList);
    return Flow::normal;
  }

  Flow walkTemplate(const Val& dot, const Node& node) {
    const List* list = nullptr;
    if (auto it = tree_.defines.find(node.text); it != tree_.defines.end()) {
      list = &it->second;
    } else if (node.text == tree_.name) {
      list = &tree_.root;
    } else {
      fail(node.pos, node.pos, "no such template " + quoteString(node.text));
    }
    if (depth_ >= kMaxTemplateDepth) {
      fail(node.pos, node.pos, "exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
    }
    Val newDot = node.pipe ? evalPipeline(dot, *node.pipe) : Val{};
    std::vector<Variable> outerVars = std::move(vars_);
    std::string_view outerName = name_;
    vars_ = {{"$", newDot}};
    name_ = node.text;
    ++depth_;
    walkList(newDot, *list);
    --depth_;
    name_ = outerName;
    vars_ = std::move(outerVars);
    return Flow::normal;
  }

  // Variables ----------------------------------------------------------------

  Variable* findVar(std::string_view name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }

  void setVar(std::string_view name, const Val& value) {
    if (Variable* variable = findVar(name)) variable->value = value;
  }

  // Pipelines ----------------------------------------------------------------

  Val evalPipeline(const Val& dot, const Pipe& pipe) {
    if (pipe.cmds.size() == 1 && pipe.decl.empty()) return evalCommand(dot, pipe.cmds[0], nullptr);
    Val value;
    bool haveFinal = false;
    for (const Command& cmd : pipe.cmds) {
      value = evalCommand(dot, cmd, haveFinal ? &value : nullptr);
      haveFinal = true;
    }
    for (const std::string& name : pipe.decl) {
      if (pipe.isAssign) {
        setVar(name, value);
      } else {
        vars_.push_back({name, value});
      }
    }
    return value;
  }

  // `final` is the result of the previous command of the pipeline, passed as
  // the last argument.
  Val evalCommand(const Val& dot, const Command& cmd, const Val* final) {
    const Arg& first = cmd.args[0];
    std::span<const Arg> args(cmd.args.data() + 1, cmd.args.size() - 1);
    switch (first.kind) {
      case Arg::Kind::field:
        if (args.empty() && final == nullptr) return evalArg(dot, first);  // {{if .A}}: no call to make
        return evalFieldChain(dot, dot, first, first.fields, args, final);
      case Arg::Kind::chain: {
        Val base = evalArg(dot, *first.base);
        return evalFieldChain(dot, base, first, first.fields, args, final);
      }
      case Arg::Kind::variable: return evalVariable(dot, first, args, final);
      case Arg::Kind::function: return evalFunction(dot, first, cmd, args, final);
      case Arg::Kind::pipe:
        notAFunction(cmd, final);
        return evalPipeline(dot, *first.pipe);
      case Arg::Kind::dot: notAFunction(cmd, final); return dot;
      case Arg::Kind::nil: fail(first, "nil is not a command");
      case Arg::Kind::constant: notAFunction(cmd, final); return constant(first);
    }
    return {};
  }

  void notAFunction(const Command& cmd, const Val* final) const {
    if (cmd.args.size() > 1 || final != nullptr) {
      const Arg& first = cmd.args[0];
      fail(cmd, "can't give argument to non-function " + std::string(tree_.text.substr(first.pos, first.end - first.pos)));
    }
  }

  // isTrue, with the answer of a comparison read straight off.
  static bool truth(const Value& value) {
    if (const auto* b = std::get_if<bool>(&value.data)) return *b;
    return isTrue(value);
  }

  Val evalArg(const Val& dot, const Arg& arg) {
    // .A on a record, as in {{if eq .A "x"}}: the field as the record hands it
    // out. Anything else (a missing field, a method) takes the general path.
    if (arg.kind == Arg::Kind::field && arg.fields.size() == 1) {
      if (const Object* record = recordOf(dot)) {
        if (std::optional<Value> field = record->get(arg.fields[0])) return Val{std::move(*field)};
      }
    }
    switch (arg.kind) {
      case Arg::Kind::dot: return dot;
      case Arg::Kind::nil: return {};
      case Arg::Kind::constant: return constant(arg);
      case Arg::Kind::field: return evalFieldChain(dot, dot, arg, arg.fields, {}, nullptr);
      case Arg::Kind::variable: return evalVariable(dot, arg, {}, nullptr);
      case Arg::Kind::pipe: {
        Nested nested(*this, arg.pos);
        return evalPipeline(dot, *arg.pipe);
      }
      case Arg::Kind::chain: {
        Val base = evalArg(dot, *arg.base);
        return evalFieldChain(dot, base, arg, arg.fields, {}, nullptr);
      }
      case Arg::Kind::function: {
        Command call{arg.pos, arg.end, {}};
        return evalFunction(dot, arg, call, {}, nullptr);
      }
    }
    return {};
  }

  // A literal; a text one is lent from the tree, which outlives the execution.
  static Val constant(const Arg& arg) {
    if (const auto* text = std::get_if<std::string>(&arg.constant.data)) return Val{Value::borrowed(*text)};
    return Val{arg.constant};
  }

  Val evalVariable(const Val& dot, const Arg& arg, std::span<const Arg> args, const Val* final) {
    Variable* variable = findVar(arg.name);
    if (variable == nullptr) fail(arg, "undefined variable: " + arg.name);
    if (arg.fields.empty()) {
      if (!args.empty() || final != nullptr) fail(arg, "can't give argument to non-function " + arg.name);
      return variable->value;
    }
    return evalFieldChain(dot, variable->value, arg, arg.fields, args, final);
  }

  // .A.B.C on `receiver`: fields, map keys or methods; only the last may be
  // given arguments (evaluated with `dot`), and only a method takes them.
  Val evalFieldChain(const Val& dot, const Val& receiver, const Arg& node, const std::vector<std::string>& fields,
                     std::span<const Arg> args, const Val* final) {
    if (fields.size() == 1) return evalField(dot, receiver, fields[0], node, args, final);
    Val inner = evalField(dot, receiver, fields[0], node, {}, nullptr);
    for (std::size_t i = 1; i + 1 < fields.size(); ++i) inner = evalField(dot, inner, fields[i], node, {}, nullptr);
    return evalField(dot, inner, fields.back(), node, args, final);
  }

  Val evalField(const Val& dot, const Val& receiver, const std::string& name, const Arg& node,
                std::span<const Arg> args, const Val* final) {
    bool hasArgs = !args.empty() || final != nullptr;
    if (receiver.missing) return receiver;  // a field of a missing key is missing too
    // {{.ModTime.Format "2006-01-02"}}, a page's commonest method call: a time
    // and a literal layout need none of the general call's checks.
    if (const auto* time = std::get_if<Time>(&receiver.value.data);
        time != nullptr && args.size() == 1 && final == nullptr && name == "Format" &&
        args[0].kind == Arg::Kind::constant) {
      if (const auto* layout = std::get_if<std::string>(&args[0].constant.data)) return Val{Value(time->format(*layout))};
    }
    const Object* object = receiver.value.object();
    if (object != nullptr && object->kind() == Object::Kind::record) {
      std::optional<Value> field = object->get(name);
      if (field) {
        if (hasArgs) fail(node, name + " has arguments but cannot be invoked as function");
        return Val{std::move(*field)};
      }
      if (std::optional<Val> result = evalMethod(dot, receiver.value, name, node, args, final)) return std::move(*result);
      fail(node, "can't evaluate field " + name + " in type record");
    }
    if (object != nullptr && object->kind() == Object::Kind::map) {
      if (hasArgs) {
        if (std::optional<Val> result = evalMethod(dot, receiver.value, name, node, args, final)) return std::move(*result);
        fail(node, name + " is not a method but has arguments");
      }
      std::optional<Value> entry = object->get(name);
      if (!entry) return Val{Value(), true};
      return Val{std::move(*entry)};
    }
    if (receiver.value.isNil()) fail(node, "nil pointer evaluating field " + name);
    if (std::optional<Val> result = evalMethod(dot, receiver.value, name, node, args, final)) return std::move(*result);
    fail(node, "can't evaluate field " + name + " in type " + std::string(typeName(receiver.value)));
  }

  // The method `name` of `receiver` called with `args` and the pipeline's
  // `final`; nullopt when the value has no such method.
  [[gnu::noinline]] std::optional<Val> evalMethod(const Val& dot, const Value& receiver, const std::string& name,
                                                  const Arg& node, std::span<const Arg> args, const Val* final) {
    boost::container::small_vector<Value, 4> argv;
    for (const Arg& arg : args) argv.push_back(evalArg(dot, arg).value);
    if (final != nullptr) argv.push_back(final->value);
    auto result = callMethod(receiver, name, std::span<const Value>(argv.data(), argv.size()));
    if (!result) return std::nullopt;
    if (!*result) fail(node, result->error());
    return Val{std::move(**result)};
  }

  Val evalFunction(const Val& dot, const Arg& function, const Command& cmd, std::span<const Arg> args,
                   const Val* final) {
    std::size_t count = args.size() + (final != nullptr ? 1 : 0);
    if (!takesArgs(function.builtin, count)) fail(cmd, *checkArity(function.builtin, count));
    if (function.builtin == Builtin::And || function.builtin == Builtin::Or) {
      // Short-circuit: the first operand that decides, else the last.
      bool stopWhen = function.builtin == Builtin::Or;
      Val value;
      for (const Arg& arg : args) {
        value = evalArg(dot, arg);
        value.missing = false;
        if (isTrue(value.value) == stopWhen) return value;
      }
      if (final != nullptr) return Val{final->value};
      return value;
    }
    // Two texts compared, as in {{if ne .Checksum "N/A"}}: decided here.
    if ((function.builtin == Builtin::Eq || function.builtin == Builtin::Ne) && args.size() == 2 && final == nullptr) {
      Val a = evalArg(dot, args[0]);
      Val b = evalArg(dot, args[1]);
      auto ta = asText(a.value);
      auto tb = ta ? asText(b.value) : std::nullopt;
      if (tb) return Val{Value((*ta == *tb) == (function.builtin == Builtin::Eq))};
      const Value pair[] = {std::move(a.value), std::move(b.value)};
      return callChecked(function, cmd, pair);
    }
    // Most calls take a few operands: those stay on the stack, and only as
    // many values are made as there are operands.
    boost::container::small_vector<Value, 4> argv;
    argv.reserve(count);
    for (const Arg& arg : args) argv.push_back(evalArg(dot, arg).value);
    if (final != nullptr) argv.push_back(final->value);
    return callChecked(function, cmd, std::span<const Value>(argv.data(), argv.size()));
  }

  Val callChecked(const Arg& function, const Command& cmd, std::span<const Value> argv) {
    auto result = callBuiltin(function.builtin, argv);
    if (!result) fail(cmd, "error calling " + function.name + ": " + result.error());
    if (auto text = asText(*result); text && limits_.maxValueBytes != 0 && text->size() > limits_.maxValueBytes) {
      fail(cmd, "value of " + std::to_string(text->size()) + " bytes exceeds the limit");
    }
    return Val{std::move(*result)};
  }

  const Tree& tree_;
  P& printer_;
  ExecLimits limits_;
  std::string_view name_;
  std::vector<Variable> vars_;
  std::uint64_t steps_ = 0;
  int depth_ = 0;
  int nesting_ = 0;
};

}  // namespace detail

template <class P>
std::expected<void, Error> executeTreeWith(const Tree& tree, P& printer, const Value& data, const ExecLimits& limits) {
  // Times shown in several layouts ask for their zone once.
  detail::LocalZoneMemo zones;
  try {
    detail::Executor<P>(tree, printer, limits).run(data);
  } catch (const detail::ExecFailure& failure) {
    return std::unexpected(Error{failure.message});
  }
  return {};
}

}  // namespace tmpl
