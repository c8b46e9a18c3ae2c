#include "web/page_data.h"

#include <algorithm>
#include <unordered_map>

#include "http/url.h"

namespace web {
namespace {

using htmltemplate::Object;
using htmltemplate::Value;

// One FileInfo, viewed in place. Text fields are lent as plain views into
// the FileInfo and into the texts its list wrote its digests to: the page
// record, the root value of the execution, holds the snapshot and every list,
// so they stay valid until it ends, and reading a field neither copies text
// nor touches a reference count.
class FileInfoObject final : public Object {
 public:
  // `checksum` and `sha256` are the entry's digest texts, kept by its list.
  FileInfoObject(const catalogue::FileInfo* info, std::string_view checksum, std::string_view sha256)
      : info_(info), checksum_(checksum), sha256_(sha256), plainURL_(http::isPlainPath(info->DownloadURL())) {}
  Kind kind() const override { return Kind::record; }
  std::size_t size() const override { return 0; }
  std::vector<std::string> keys() const override {
    return {"Board", "Release", "Variant", "DownloadURL", "FileName", "Checksum", "Count", "Size", "ModTime", "SHA256"};
  }
  std::optional<Value> get(std::string_view key) const override;

 private:
  Value field(std::string_view text) const;
  Value downloadURL() const;

  const catalogue::FileInfo* info_;
  std::string_view checksum_;
  std::string_view sha256_;
  // Whether the link needs no escapes, as nearly every one does: checked once
  // for the rows of a render, which print it a few times a row.
  bool plainURL_;
};

// One board's list of images, with a record view of each entry made up front.
// The digests are kept as bytes; their texts are written once per page, all
// into one string, rather than at every reading. An entry handed to the
// template shares the list's ownership, so reading the rows of a page
// allocates nothing per row and leaves the snapshot's own reference count,
// which every page being rendered shares, alone.
class ImageListObject final : public Object, public std::enable_shared_from_this<ImageListObject> {
 public:
  ImageListObject(std::shared_ptr<const catalogue::BoardMap> owner, const std::vector<catalogue::FileInfo>& list)
      : owner_(std::move(owner)) {
    std::vector<std::size_t> ends;  // where each entry's checksum and SHA-256 texts end
    ends.reserve(2 * list.size());
    digests_.reserve(list.size() * (32 + 64));  // the hex of an MD5 and a SHA-256, as nearly all are
    for (const catalogue::FileInfo& info : list) {
      info.appendChecksum(digests_);
      ends.push_back(digests_.size());
      info.appendSHA256(digests_);
      ends.push_back(digests_.size());
    }
    // digests_ holds every text now and no longer moves.
    const std::string_view texts = digests_;
    rows_.reserve(list.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::size_t checksumEnd = ends[2 * i], sha256End = ends[2 * i + 1];
      rows_.emplace_back(&list[i], texts.substr(at, checksumEnd - at), texts.substr(checksumEnd, sha256End - checksumEnd));
      at = sha256End;
    }
  }
  Kind kind() const override { return Kind::list; }
  std::size_t size() const override { return rows_.size(); }
  Value at(std::size_t index) const override {
    return Value(std::shared_ptr<const Object>(shared_from_this(), &rows_[index]));
  }

 private:
  std::shared_ptr<const catalogue::BoardMap> owner_;  // the snapshot the rows point into
  std::string digests_;
  std::vector<FileInfoObject> rows_;
};

Value FileInfoObject::field(std::string_view text) const { return Value::borrowed(text); }

// The page gets the link as a URL: the escaper of a URL attribute keeps "%",
// "#" and "?" as they stand, so a file named "a%41#b?.img.xz" would otherwise
// link to another path, or cut the link at its fragment. Names that need no
// escape, nearly all of them, are lent as they are.
Value FileInfoObject::downloadURL() const {
  if (plainURL_) return field(info_->DownloadURL());
  return Value(http::escapePath(info_->DownloadURL()));
}

std::optional<Value> FileInfoObject::get(std::string_view key) const {
  if (key == "Board") return field(info_->Board());
  if (key == "Release") return field(info_->Release());
  if (key == "Variant") return field(info_->Variant());
  if (key == "DownloadURL") return downloadURL();
  if (key == "FileName") return field(info_->FileName());
  if (key == "Checksum") return field(checksum_);
  if (key == "Count") return Value(info_->Count);
  if (key == "Size") return Value(info_->Size);
  // Shown in the process's local zone, as the log's time stamps are.
  if (key == "ModTime") return Value(htmltemplate::Time(info_->ModTime));
  if (key == "SHA256") return field(sha256_);
  return std::nullopt;
}

// The board map, with the list of every board made when the page record is:
// its keys are the already sorted labels of the page.
class ImagesObject : public Object {
 public:
  ImagesObject(const std::shared_ptr<const catalogue::BoardMap>& images, std::shared_ptr<const std::vector<std::string>> keys)
      : keys_(std::move(keys)) {
    lists_.reserve(images->size());
    for (const auto& [label, list] : *images) lists_.emplace(label, std::make_shared<const ImageListObject>(images, list));
  }
  Kind kind() const override { return Kind::map; }
  std::size_t size() const override { return lists_.size(); }
  std::vector<std::string> keys() const override { return *keys_; }
  std::optional<Value> get(std::string_view key) const override {
    auto it = lists_.find(key);
    if (it == lists_.end()) return std::nullopt;
    return Value(std::static_pointer_cast<const Object>(it->second));
  }
  // A board that is not there has no images: index gives an empty list.
  Value missingValue() const override {
    static const std::shared_ptr<const Object> kNoImages = htmltemplate::makeList({});
    return Value(kNoImages);
  }

 private:
  std::shared_ptr<const std::vector<std::string>> keys_;
  // By the labels of the snapshot's map, which the page record holds.
  std::unordered_map<std::string_view, std::shared_ptr<const ImageListObject>> lists_;
};

class BoardsObject : public Object {
 public:
  explicit BoardsObject(std::shared_ptr<const std::vector<std::string>> boards) : boards_(std::move(boards)) {}
  Kind kind() const override { return Kind::list; }
  std::size_t size() const override { return boards_->size(); }
  // The labels are lent: the page record holds the same list.
  Value at(std::size_t index) const override { return Value::borrowed((*boards_)[index]); }

 private:
  std::shared_ptr<const std::vector<std::string>> boards_;
};

// The root value of a page: it holds the board list, the snapshot and the
// objects over them, whose texts the objects above lend, so those texts live
// as long as it does.
class PageObject : public Object {
 public:
  explicit PageObject(IndexPageData data)
      : data_(std::move(data)),
        boards_(std::make_shared<const BoardsObject>(data_.Boards)),
        images_(std::make_shared<const ImagesObject>(data_.Images, data_.Boards)) {}
  Kind kind() const override { return Kind::record; }
  std::size_t size() const override { return 0; }
  std::vector<std::string> keys() const override { return {"Title", "PageHeader", "Boards", "Images"}; }
  std::optional<Value> get(std::string_view key) const override {
    if (key == "Title") return Value::borrowed(data_.Title);
    if (key == "PageHeader") return Value::borrowed(data_.PageHeader);
    if (key == "Boards") return Value(std::static_pointer_cast<const Object>(boards_));
    if (key == "Images") return Value(std::static_pointer_cast<const Object>(images_));
    return std::nullopt;
  }

 private:
  IndexPageData data_;
  std::shared_ptr<const BoardsObject> boards_;
  std::shared_ptr<const ImagesObject> images_;
};

}  // namespace

htmltemplate::Value pageValue(const IndexPageData& data) {
  return Value(std::static_pointer_cast<const Object>(std::make_shared<const PageObject>(data)));
}

}  // namespace web
