// What a parsed template needs before it can run as a page: the built-in
// escapers html and urlquery that end an action's pipeline are taken off it
// and handed to the escaper (Predefined, as the pipeline's print tag), which
// applies each once, for the context the value lands in.
//
// Refused with a parse error: html or urlquery anywhere in an action's
// pipeline but at its end, and html where the value lands in an unquoted
// attribute value (its escaping does not stop the value from ending the
// attribute). The contexts are followed through the template's text along
// every branch; when they cannot be known (too many branches, deep template
// calls), the escaper still applies html before the attribute's own escaping
// at run time, which is safe.
#pragma once

#include <expected>

#include "template/error.h"
#include "template/tree.h"

namespace htmltemplate::detail {

[[nodiscard]] std::expected<void, tmpl::Error> preparePageTree(tmpl::Tree& tree);

}  // namespace htmltemplate::detail
