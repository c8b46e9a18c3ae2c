// IndexPageData, the record the index template is executed with, and its view
// as template values. The views share the catalogue snapshot; nothing of it is
// copied.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/file_info.h"
#include "htmltemplate/value.h"

namespace web {

inline constexpr std::string_view kPageTitle = "QUBRIX OS 이미지 다운로드";

struct IndexPageData {
  std::string Title;
  std::string PageHeader;
  // Every board label of the snapshot, byte-wise ascending.
  std::shared_ptr<const std::vector<std::string>> Boards;
  // The snapshot's board map itself.
  std::shared_ptr<const catalogue::BoardMap> Images;
};

// The record as a template value: fields Title, PageHeader, Boards (a list of
// texts), Images (a map from label to a list of FileInfo records with the fields
// Board, Release, Variant, DownloadURL, FileName, Checksum, Count, Size (an
// integer) and ModTime (a time value, in the local zone)).
// The texts these objects hand out are lent by the returned value, which owns
// everything they point into: they are valid while it lives (an execution with
// it as data); Value::owned copies one to keep it longer.
[[nodiscard]] htmltemplate::Value pageValue(const IndexPageData& data);

}  // namespace web
