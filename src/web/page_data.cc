#include "web/page_data.h"

#include <algorithm>

#include "http/url.h"

namespace web {
namespace {

using htmltemplate::Object;
using htmltemplate::Value;

// One FileInfo, viewed in place; it lives inside the object of its list,
// which keeps the snapshot alive. Text fields are lent as plain views into the
// FileInfo: the snapshot they live in is also held by the page record, the
// root value of the execution, so they stay valid until it ends, and reading
// a field neither copies text nor touches a reference count.
class FileInfoObject final : public Object {
 public:
  explicit FileInfoObject(const catalogue::FileInfo* info)
      : info_(info), plainURL_(http::isPlainPath(info->DownloadURL())) {}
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
  // Whether the link needs no escapes, as nearly every one does: checked once
  // for the rows of a render, which print it a few times a row.
  bool plainURL_;
};

// One board's list of images, with a record view of each entry made up front:
// an entry handed to the template shares the list's ownership, so reading the
// rows of a page allocates nothing per row and leaves the snapshot's own
// reference count, which every page being rendered shares, alone.
class ImageListObject final : public Object, public std::enable_shared_from_this<ImageListObject> {
 public:
  ImageListObject(std::shared_ptr<const catalogue::BoardMap> owner, const std::vector<catalogue::FileInfo>* list)
      : owner_(std::move(owner)) {
    rows_.reserve(list->size());
    for (const catalogue::FileInfo& info : *list) rows_.emplace_back(&info);
  }
  Kind kind() const override { return Kind::list; }
  std::size_t size() const override { return rows_.size(); }
  Value at(std::size_t index) const override {
    return Value(std::shared_ptr<const Object>(shared_from_this(), &rows_[index]));
  }

 private:
  std::shared_ptr<const catalogue::BoardMap> owner_;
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
  // The digests are kept as bytes; their text is made for the one reading.
  if (key == "Checksum") return Value(info_->Checksum());
  if (key == "Count") return Value(info_->Count);
  if (key == "Size") return Value(info_->Size);
  // Shown in the process's local zone, as the log's time stamps are.
  if (key == "ModTime") return Value(htmltemplate::Time(info_->ModTime));
  if (key == "SHA256") return Value(info_->SHA256());
  return std::nullopt;
}

// The board map; its keys are the already sorted labels of the page.
class ImagesObject : public Object {
 public:
  ImagesObject(std::shared_ptr<const catalogue::BoardMap> images, std::shared_ptr<const std::vector<std::string>> keys)
      : images_(std::move(images)), keys_(std::move(keys)) {}
  Kind kind() const override { return Kind::map; }
  std::size_t size() const override { return images_->size(); }
  std::vector<std::string> keys() const override { return *keys_; }
  std::optional<Value> get(std::string_view key) const override {
    auto it = images_->find(std::string(key));
    if (it == images_->end()) return std::nullopt;
    return Value(std::shared_ptr<const Object>(std::make_shared<ImageListObject>(images_, &it->second)));
  }
  // A board that is not there has no images: index gives an empty list.
  Value missingValue() const override {
    static const std::shared_ptr<const Object> kNoImages = htmltemplate::makeList({});
    return Value(kNoImages);
  }

 private:
  std::shared_ptr<const catalogue::BoardMap> images_;
  std::shared_ptr<const std::vector<std::string>> keys_;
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

// The root value of a page: it holds the board list and the snapshot whose
// texts the objects above lend, so those texts live as long as it does.
class PageObject : public Object {
 public:
  explicit PageObject(IndexPageData data) : data_(std::move(data)) {}
  Kind kind() const override { return Kind::record; }
  std::size_t size() const override { return 0; }
  std::vector<std::string> keys() const override { return {"Title", "PageHeader", "Boards", "Images"}; }
  std::optional<Value> get(std::string_view key) const override {
    if (key == "Title") return Value::borrowed(data_.Title);
    if (key == "PageHeader") return Value::borrowed(data_.PageHeader);
    if (key == "Boards") return Value(std::static_pointer_cast<const Object>(std::make_shared<const BoardsObject>(data_.Boards)));
    if (key == "Images")
      return Value(std::static_pointer_cast<const Object>(std::make_shared<const ImagesObject>(data_.Images, data_.Boards)));
    return std::nullopt;
  }

 private:
  IndexPageData data_;
};

}  // namespace

htmltemplate::Value pageValue(const IndexPageData& data) {
  return Value(std::static_pointer_cast<const Object>(std::make_shared<const PageObject>(data)));
}

}  // namespace web
