// Where a page is written: the template language's Output, named here too.
#pragma once

#include "template/output.h"

namespace htmltemplate {

using tmpl::Output;

}  // namespace htmltemplate
