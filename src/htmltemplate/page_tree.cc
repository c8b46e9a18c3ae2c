/*
 * Readies a parsed template for running as a page, in two stages. The first rewrites the printing
 * actions in place, turning a final html or urlquery into the pipeline's print tag. The second
 * runs only if some action got the html tag: it drives a real Escaper through the tree from the
 * root and keeps the set of positions the output can be in at each node. The first failure of
 * either stage becomes the parse error. A walk that gives up reports nothing, so the template is
 * accepted.
 */
#include "htmltemplate/page_tree.h"

#include <optional>
#include <string>
#include <vector>

#include "htmltemplate/escaper.h"
#include "template/funcs.h"
#include "template/parser.h"

namespace htmltemplate::detail {
namespace {

using tmpl::Arg;
using tmpl::Command;
using tmpl::List;
using tmpl::Node;
using tmpl::Pipe;
using tmpl::Tree;
using tmpl::detail::Builtin;

struct Failure {
  std::size_t pos;
  std::string message;
};

Predefined predefinedOf(const Command& cmd) {
  const Arg& first = cmd.args[0];
  if (first.kind != Arg::Kind::function) return Predefined::none;
  if (first.builtin == Builtin::Html) return Predefined::html;
  if (first.builtin == Builtin::Urlquery) return Predefined::urlquery;
  return Predefined::none;
}

std::string disallowed(Predefined p) {
  return std::string("predefined escaper \"") + (p == Predefined::html ? "html" : "urlquery") +
         "\" disallowed in template";
}

// Takes the escaper off the end of a printing action's pipeline.
std::optional<Failure> rewriteAction(Pipe& pipe) {
  // The last command is left out of this check, so a pipeline of one command has nothing to refuse
  // here. In {{.X | html | urlquery}} the html at index 1 is refused.
  for (std::size_t i = 0; i + 1 < pipe.cmds.size(); ++i) {
    if (Predefined p = predefinedOf(pipe.cmds[i]); p != Predefined::none) return Failure{pipe.cmds[i].pos, disallowed(p)};
  }
  Command& last = pipe.cmds.back();
  Predefined p = predefinedOf(last);
  if (p == Predefined::none) return std::nullopt;
  // The tag travels with the pipeline to EscapingPrinter::value, which casts it back to
  // Predefined.
  pipe.printTag = static_cast<std::uint8_t>(p);
  pipe.isOneField = false;
  // {{.X | html}} has two commands and a last one without operands, so it is popped and {{.X}}
  // remains. In {{html .A}} the escaper is the only command, and popping it would leave an empty
  // pipeline.
  if (last.args.size() > 1 || pipe.cmds.size() == 1) {
    // {{html .A .B}}, {{.X | html .Y}}: the escaper's operands become one
    // text as the escaper would make it, which print does.
    last.args[0].builtin = Builtin::Print;
    last.args[0].name = "print";
  } else {
    pipe.cmds.pop_back();
  }
  return std::nullopt;
}

std::optional<Failure> rewrite(List& list, bool& anyHtml) {
  for (Node& node : list) {
    // An action that declares a variable prints nothing, so its html or urlquery stays an ordinary
    // function call. The pipelines of if, with, range and template calls are not rewritten either.
    if (node.kind == Node::Kind::action && node.pipe->decl.empty()) {
      if (auto failure = rewriteAction(*node.pipe)) return failure;
      // Once set, the flag stays set through the recursion and across the defines.
      anyHtml = anyHtml || node.pipe->printTag == static_cast<std::uint8_t>(Predefined::html);
    }
    if (auto failure = rewrite(node.list, anyHtml)) return failure;
    if (auto failure = rewrite(node.elseList, anyHtml)) return failure;
  }
  return std::nullopt;
}

class NullOutput final : public Output {
  bool overflow(std::string_view) override { return true; }
};

// Follows the output context through the template along every branch, to
// find each place where an action that ends in html prints, without running
// anything. Gives up (unknown) rather than grow without bound.
class ContextWalk {
 public:
  explicit ContextWalk(const Tree& tree) : tree_(tree) {}

  std::optional<Failure> run() {
    // The positions at the end of the page are not looked at; only a failure met on the way
    // counts.
    walk(tree_.root, {escaper_.position()});
    return failure_;
  }

 private:
  using Points = std::vector<Escaper::Position>;

  // More distinct contexts than this at one point, more passes over a loop
  // body or deeper template calls, and the walk stops knowing.
  static constexpr std::size_t kMaxPoints = 32;
  static constexpr int kMaxLoopPasses = 8;
  static constexpr int kMaxCallDepth = 16;
  // Nodes read in all: nested loops and calls multiply the passes.
  static constexpr std::size_t kMaxSteps = 200'000;

  struct Loop {
    Points breaks;
    Points continues;
  };

  bool stopped() const { return unknown_ || failure_.has_value(); }

  // Keeps the points distinct, which bounds the work and lets walkRange see by the size alone
  // whether anything new came in. The 33rd distinct point makes the walk give up.
  void add(Points& to, const Escaper::Position& p) {
    for (const auto& q : to) {
      if (q == p) return;
    }
    to.push_back(p);
    if (to.size() > kMaxPoints) unknown_ = true;
  }
  void addAll(Points& to, const Points& from) {
    for (const auto& p : from) add(to, p);
  }

  Points walk(const List& list, Points points) {
    for (const Node& node : list) {
      // No points means that no path gets here, as after a break or continue, so the rest of the
      // list is not checked.
      if (stopped() || points.empty()) return points;
      points = walkNode(node, std::move(points));
    }
    return points;
  }

  Points walkNode(const Node& node, Points points) {
    // Counts visits to nodes, not the points carried through each.
    if (++steps_ > kMaxSteps) {
      unknown_ = true;
      return points;
    }
    Points next;
    switch (node.kind) {
      case Node::Kind::text:
        for (const auto& p : points) {
          // One escaper serves all points, so it has to be put back at each point before it reads
          // the text.
          escaper_.moveTo(p);
          escaper_.literal(node.text, out_);
          add(next, escaper_.position());
        }
        return next;
      case Node::Kind::action:
        if (!node.pipe->decl.empty()) return points;
        for (const auto& p : points) {
          escaper_.moveTo(p);
          // The landing place must be looked at before the value is printed, because printing can
          // move the escaper.
          if (node.pipe->printTag == static_cast<std::uint8_t>(Predefined::html) &&
              escaper_.landing().delim == Delim::unquoted) {
            failure_ = Failure{node.pos, disallowed(Predefined::html)};
            return {};
          }
          escaper_.value(Value::borrowed(""), out_);
          add(next, escaper_.position());
        }
        return next;
      case Node::Kind::ifNode:
      case Node::Kind::withNode:
        next = walk(node.list, points);
        // Without an else part the skipped branch leaves the points as they came in, so both
        // outcomes go on from here.
        addAll(next, node.elseList.empty() ? points : walk(node.elseList, points));
        return next;
      case Node::Kind::rangeNode: return walkRange(node, std::move(points));
      case Node::Kind::breakNode:
        // The points wait in the innermost loop for walkRange to collect; the empty result ends
        // this path.
        if (!loops_.empty()) addAll(loops_.back().breaks, points);
        return {};
      case Node::Kind::continueNode:
        if (!loops_.empty()) addAll(loops_.back().continues, points);
        return {};
      case Node::Kind::templateCall: {
        const List* list = nullptr;
        if (auto it = tree_.defines.find(node.text); it != tree_.defines.end()) {
          list = &it->second;
        } else if (node.text == tree_.name) {
          list = &tree_.root;
        }
        if (list == nullptr) return points;  // fails when it runs
        // A template that keeps calling itself ends here, at the seventeenth nested call.
        if (depth_ >= kMaxCallDepth) {
          unknown_ = true;
          return points;
        }
        // A break or continue in the called template must not land in a loop of the caller, so the
        // callee starts with no loops.
        std::vector<Loop> outer = std::move(loops_);
        ++depth_;
        next = walk(*list, std::move(points));
        --depth_;
        loops_ = std::move(outer);
        return next;
      }
    }
    return points;
  }

  // The body runs zero or more times: every context an iteration can end in
  // is a context the loop can end in.
  Points walkRange(const Node& node, const Points& points) {
    // The loop is reached through loops_.back() each time, since a nested range can grow the
    // vector and invalidate a reference.
    loops_.emplace_back();
    Points ends;
    Points start = points;
    bool settled = false;
    // Each pass starts from the ends of the one before, until a pass adds no new end. If the body
    // turns context A into B and B into A, the ends grow to B, then to B and A, and the third pass
    // settles.
    for (int pass = 0; pass < kMaxLoopPasses && !stopped(); ++pass) {
      Points end = walk(node.list, start);
      addAll(end, loops_.back().continues);
      // A continue ends only the current pass, so it is cleared for the next; breaks pile up over
      // all passes.
      loops_.back().continues.clear();
      std::size_t before = ends.size();
      addAll(ends, end);
      if (ends.size() == before) {
        settled = true;
        break;
      }
      start = std::move(end);
    }
    if (!settled) unknown_ = true;
    Points out = std::move(ends);
    // Breaks are added after the passes because they leave the loop without starting another
    // iteration.
    addAll(out, loops_.back().breaks);
    loops_.pop_back();
    addAll(out, node.elseList.empty() ? points : walk(node.elseList, points));
    return out;
  }

  const Tree& tree_;
  Escaper escaper_;
  NullOutput out_;
  std::vector<Loop> loops_;
  int depth_ = 0;
  std::size_t steps_ = 0;
  bool unknown_ = false;
  std::optional<Failure> failure_;
};

}  // namespace

std::expected<void, tmpl::Error> preparePageTree(Tree& tree) {
  bool anyHtml = false;
  std::optional<Failure> failure = rewrite(tree.root, anyHtml);
  // The defines are rewritten as well, and before the walk, which reads their print tags when it
  // follows a call.
  for (auto it = tree.defines.begin(); !failure && it != tree.defines.end(); ++it) failure = rewrite(it->second, anyHtml);
  if (!failure && anyHtml) failure = ContextWalk(tree).run();
  if (!failure) return {};
  return std::unexpected(
      tmpl::Error{"template: " + tree.name + ":" + std::to_string(tmpl::lineOf(tree, failure->pos)) + ": " + failure->message});
}

}  // namespace htmltemplate::detail
