// Texts from the image tree written into JSON and XML documents.
//
//   std::string out;
//   web::appendJsonString(out, info.FileName());    // "a\"b.img.xz", quotes included
//   web::appendXmlText(out, info.FileName());       // a&quot;b.img.xz
//
// Names in the tree are bytes, not necessarily UTF-8, and may hold anything
// but "/" and NUL. Both writers turn every byte that is not part of a valid
// UTF-8 sequence into U+FFFD, so the documents are always valid UTF-8 and
// always parse.
#pragma once

#include <string>
#include <string_view>

namespace web {

// A JSON string (RFC 8259 section 7) with its quotes: " and \ escaped, control
// characters as \b \f \n \r \t or \u00XX, U+2028 and U+2029 as \u escapes (so
// the text is also safe inside a script), everything else as UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// XML 1.0 character data, for element content and quoted attribute values
// alike: & < > " ' as references (so "]]>" never appears), tab, line feed and
// carriage return as character references, and the characters XML 1.0 cannot
// carry at all (other C0 controls, U+FFFE, U+FFFF) as U+FFFD.
void appendXmlText(std::string& out, std::string_view text);

}  // namespace web
