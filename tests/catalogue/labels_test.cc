#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "catalogue/scan.h"

namespace catalogue {
namespace {

struct Row {
  std::string input;
  std::string expected;
};

TEST(Labels, ToTitle) {
  const Row rows[] = {
      {"", ""},
      {"server", "Server"},
      {"desktop minimal", "Desktop Minimal"},
      {"xfce desktop_lts", "Xfce Desktop_lts"},  // "_" joins words
      {"mate.r2", "Mate.R2"},
      {"jammy-arm64", "Jammy-Arm64"},
      {"XFCE desktop", "XFCE Desktop"},  // nothing is lowered
      {"2nd(x)/y\tz", "2nd(X)/Y\tZ"},
      {"_a", "_a"},
      {"\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9 \xc3\x89t\xc3\xa9"},  // été été -> Été Été
      {"\xc7\x86ungla", "\xc7\x85ungla"},                                              // dž: title case Dž, not DŽ
      {"a \xc7\x86", "A \xc7\x85"},
      {"\xc3\x9f", "\xc3\x9f"},  // ß has no simple title case
      {"a\xc2\xa0" "b", "A\xc2\xa0" "B"},                   // no-break space separates
      {"a\xe3\x80\x80" "b", "A\xe3\x80\x80" "B"},           // ideographic space separates
      {"a\xc2\xb7" "b", "A\xc2\xb7" "b"},                   // middle dot does not
      {"a\xe2\x80\x94" "b", "A\xe2\x80\x94" "b"},           // em dash does not
      {"\xce\xb1\xce\xb2", "\xce\x91\xce\xb2"},             // αβ -> Αβ
      // Every byte outside a valid sequence is one U+FFFD, which separates nothing.
      {"\xff", "\xef\xbf\xbd"},
      {"-\xff" "a", "-\xef\xbf\xbd" "a"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                          // truncated
      {"\xc0\x80" "a", "\xef\xbf\xbd\xef\xbf\xbd" "a"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},          // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {" \xef\xbf\xbd", " \xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80 x", "\xf0\x9f\x98\x80 X"},  // 4-byte sequences pass
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(toTitle(row.input), row.expected);
  }
}

TEST(Labels, ToUpper) {
  const Row rows[] = {
      {"qubrix-a7", "QUBRIX-A7"},
      {"a1_b.c", "A1_B.C"},
      {"\xc3\xa9\xc3\xbf", "\xc3\x89\xc5\xb8"},    // éÿ -> ÉŸ
      {"\xc7\x86", "\xc7\x84"},                    // dž -> DŽ
      {"stra\xc3\x9f" "e", "STRA\xc3\x9f" "E"},    // simple mapping: ß stays
      {"\xc4\xb1i", "II"},                         // dotless ı, and i without locale rules
      {"\xcf\x83\xcf\x82", "\xce\xa3\xce\xa3"},    // σς -> ΣΣ
      {"\xef\xac\x81", "\xef\xac\x81"},            // the ﬁ ligature has no simple upper case
      {"a\xff" "b", "A\xef\xbf\xbd" "B"},
      {"\xe2\x82" "a", "\xef\xbf\xbd\xef\xbf\xbd" "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(toUpper(row.input), row.expected);
  }
}

TEST(Labels, BoardReleaseAndVariant) {
  const Row boards[] = {
      {"qubrixa7", "QUBRIX-A7"}, {"qubrix-t5", "QUBRIX--T5"}, {"QUBRIXa7", "QUBRIXA7"},
      {"qubrixqubrix", "QUBRIX-QUBRIX"}, {"xqubrix", "XQUBRIX-"}, {"sbc7", "SBC7"},
      {"qubrix\xc3\xa9", "QUBRIX-\xc3\x89"},
  };
  for (const Row& row : boards) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(boardLabel(row.input), row.expected);
  }
  const Row releases[] = {
      {"focal", "Ubuntu 20.04 (Focal)"},   {"jammy", "Ubuntu 22.04 (Jammy)"},
      {"noble", "Ubuntu 24.04 (Noble)"},   {"Jammy", "Ubuntu Jammy (Jammy)"},
      {"jammy ", "Ubuntu jammy  (Jammy )"}, {"", "Ubuntu  ()"},
      {"\xff", "Ubuntu \xff (\xef\xbf\xbd)"},  // the version is the codename as it stands
  };
  for (const Row& row : releases) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(releaseLabel(row.input), row.expected);
  }
  const Row variants[] = {
      {"desktop-minimal", "Desktop Minimal"}, {"xfce-desktop_lts", "Xfce Desktop_lts"},
      {"a--b", "A  B"},                       {"-x-", " X "},
  };
  for (const Row& row : variants) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(variantLabel(row.input), row.expected);
  }
}

TEST(Labels, FirstFieldOfASidecar) {
  const struct {
    std::string content;
    std::optional<std::string> field;
  } rows[] = {
      {"d41d8cd98f00b204e9800998ecf8427e  a.img.xz\n", "d41d8cd98f00b204e9800998ecf8427e"},
      {" \t\r\n\v\fdigest rest", "digest"},
      {"digest", "digest"},
      {"", std::nullopt},
      {" \n\t\v\f\r", std::nullopt},
      {"a\x1c" "b c", "a\x1c" "b"},                          // not white space
      {"\xc2\xa0" "digest\xe2\x80\x83" "x", "digest"},        // Unicode white space in non-ASCII content
      {"d\xc2\x85" "x", "d"},                                 // U+0085 is white space
      {"d\x85" "x y", "d\x85" "x"},                           // a lone 0x85 byte is not
      {"\xc3\xa9\xff x", "\xc3\xa9\xff"},                     // bytes kept as they stand
      {"\xe3\x80\x80", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    const auto field = firstField(row.content);
    ASSERT_EQ(field.has_value(), row.field.has_value());
    if (field) {
      EXPECT_EQ(std::string(*field), *row.field);
    }
  }
}

}  // namespace
}  // namespace catalogue
