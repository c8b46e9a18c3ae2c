// The synthetic catalogue the page benchmarks render: `boards` boards of
// `perBoard` images each, every tenth board name full of characters the page
// must escape.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "catalogue/app_state.h"

namespace bench {

inline std::shared_ptr<const catalogue::BoardMap> benchCatalogue(int boards, int perBoard) {
  auto c = std::make_shared<catalogue::BoardMap>();
  for (int b = 0; b < boards; ++b) {
    std::string board = "QUBRIX-" + std::to_string(b) + (b % 10 == 0 ? " <Pro> & \"Max\"" : "");
    for (int i = 0; i < perBoard; ++i) {
      std::string name = "qubrix-" + std::to_string(b) + "-desktop-v" + std::to_string(i) + ".img.xz";
      char checksum[33];
      std::snprintf(checksum, sizeof checksum, "%08x%08x%08x%08x", b * 7919u, i * 104729u, b ^ i, 0xdeadbeefu);
      catalogue::FileInfo info(std::make_shared<const catalogue::ImageGroup>(
                                   catalogue::ImageGroup{board, "Jammy 22.04", "Desktop v" + std::to_string(i)}),
                               "/download/qubrix-" + std::to_string(b) + "/jammy/desktop/" + name);
      info.setChecksum(checksum);
      info.Count = b * 1000 + i;
      (*c)[board].push_back(std::move(info));
    }
  }
  return c;
}

}  // namespace bench
