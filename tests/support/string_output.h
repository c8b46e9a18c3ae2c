// A template output that collects the page in a string.
#pragma once

#include <string>
#include <string_view>

#include "template/output.h"

namespace testing_support {

class StringOutput : public tmpl::Output {
 public:
  bool overflow(std::string_view data) override {
    text += data;
    return true;
  }
  std::string text;
};

}  // namespace testing_support
