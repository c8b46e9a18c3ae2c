/*
 * Runs the executor template with the abstract Printer as its printer type, so text and values
 * reach the concrete printer through virtual calls.
 */
#include "template/exec.h"

#include "template/executor.h"

namespace tmpl {

bool PlainPrinter::value(const Value& value, bool missing, std::uint8_t) {
  return out_.write(missing ? std::string("<no value>") : formatValue(value));
}

std::expected<void, Error> executeTree(const Tree& tree, Printer& printer, const Value& data,
                                       const ExecLimits& limits) {
  return executeTreeWith(tree, printer, data, limits);
}

}  // namespace tmpl
