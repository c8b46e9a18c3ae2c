// The values a page template reads are those of the template language; they
// are named here too, so that code which feeds the page needs only this module.
#pragma once

#include "template/value.h"

namespace htmltemplate {

using tmpl::asText;
using tmpl::BorrowedText;
using tmpl::formatValue;
using tmpl::isTrue;
using tmpl::makeList;
using tmpl::makeMap;
using tmpl::makeRecord;
using tmpl::Object;
using tmpl::Time;
using tmpl::TimeZone;
using tmpl::Value;

}  // namespace htmltemplate
