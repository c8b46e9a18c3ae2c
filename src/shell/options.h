// The four command-line options and their parser.
//
// The options are the whole configuration of the service. parseCommandLine()
// sets the globals below once during start-up; afterwards they are only read.
//
//   shell::parseCommandLine(argc, argv);   // exits 0 on help, 2 on an option error
//   listen(":" + shell::port);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// TCP port of the listener, as text ("8080").
inline std::string port = "8080";
// Root directory of the image tree ("public/image/monthly").
inline std::string imageRootPath = "public/image/monthly";
// Directory that holds the page template ("templates").
inline std::string templatesPath = "templates";
// Path (or SQLite URI) of the download-count database ("metadata.db").
inline std::string dbFile = "metadata.db";

struct OptionValues {
  std::string port = "8080";
  std::string imageDir = "public/image/monthly";
  std::string templateDir = "templates";
  std::string dbFile = "metadata.db";
};

enum class ParseOutcome { ok, help, error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::ok;
  // For ParseOutcome::error: the error line without its line feed, such as
  // "flag needs an argument: -port".
  std::string errorLine;
  // The values after parsing (defaults where an option was not given).
  OptionValues values;
  // The positional arguments, which the service ignores.
  std::vector<std::string> positional;
};

// Parses the arguments that follow the program path. Pure: writes nothing.
[[nodiscard]] ParseResult parseOptions(std::span<const std::string> args);

// `text` in double quotes, with backslash escapes for '"', '\\', control
// characters and bytes that are not well-formed UTF-8 ("\n", "\x01", "\u0085").
[[nodiscard]] std::string quoted(std::string_view text);

// The usage output for the program path `argv0`, every line ending in "\n":
// a header line, then per option (in byte order of the names) "  -name string"
// and "    \t<usage> (default <quoted default>)".
[[nodiscard]] std::string usageText(std::string_view argv0);

// Parses argv into the globals above. On help writes the usage text to standard
// error and exits 0; on an error writes the error line and the usage text and
// exits 2.
void parseCommandLine(int argc, char** argv);

}  // namespace shell
