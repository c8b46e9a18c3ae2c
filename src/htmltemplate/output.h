// Where an executing template writes: straight into the response.
#pragma once

#include <string_view>

namespace htmltemplate {

class Output {
 public:
  virtual ~Output() = default;
  // Writes `data`; false when the destination failed, which ends the execution.
  virtual bool write(std::string_view data) = 0;
};

}  // namespace htmltemplate
