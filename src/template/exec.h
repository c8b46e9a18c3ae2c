// Runs a parse tree against data. The walk sends template text and printed
// values to a Printer as it goes: the plain printer writes them unchanged, and
// a module that escapes output brings a printer of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "template/output.h"
#include "template/error.h"
#include "template/tree.h"
#include "template/value.h"

namespace tmpl {

// {{template}} calls deeper than this fail, so a template that calls itself
// ends with an error rather than a stack overflow.
inline constexpr int kMaxTemplateDepth = 1000;

// Control structures, template calls and parenthesised pipelines nested
// deeper than this while executing fail. Each template is limited by the
// parser, but calls stack templates on top of each other.
inline constexpr int kMaxExecNesting = 2000;

class Printer {
 public:
  virtual ~Printer() = default;
  // Template text. False when the output failed.
  virtual bool text(std::string_view text) = 0;
  // A value an action prints. `missing` marks the value of a map key that is
  // not there, which reads as nil but prints as "<no value>". `tag` is the
  // action's Pipe::printTag.
  virtual bool value(const Value& value, bool missing, std::uint8_t tag) = 0;
};

// Writes text and formatValue(value) unchanged, without escaping.
class PlainPrinter final : public Printer {
 public:
  explicit PlainPrinter(Output& out) : out_(out) {}
  bool text(std::string_view text) override { return out_.write(text); }
  bool value(const Value& value, bool missing, std::uint8_t tag) override;

 private:
  Output& out_;
};

struct ExecLimits {
  // Nodes walked plus loop iterations; 0 is no limit. For running untrusted
  // templates, whose loops over large integers could otherwise run for hours.
  std::uint64_t maxSteps = 0;
  // The longest text a function may return; 0 is no limit. A loop that keeps
  // doubling a variable ({{$s = print $s $s}}) would otherwise exhaust memory.
  std::size_t maxValueBytes = 0;
};

// Executes `tree` with `data` as dot and $. Errors read
// "template: <name>:<line>:<column>: executing \"<template>\" at <<node>>: <what>".
[[nodiscard]] std::expected<void, Error> executeTree(const Tree& tree, Printer& printer, const Value& data,
                                                     const ExecLimits& limits = {});
// The same with a printer whose type is known where it is called, so that
// each text and value reaches it without virtual dispatch. Defined in
// template/executor.h, which the one source file that runs such a printer
// includes.
template <class P>
[[nodiscard]] std::expected<void, Error> executeTreeWith(const Tree& tree, P& printer, const Value& data,
                                                         const ExecLimits& limits = {});

}  // namespace tmpl
