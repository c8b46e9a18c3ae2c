#include "digest/image_digest.h"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace digest {
namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;
constexpr std::size_t kDecodeBlock = 1024 * 1024;
// A stream asking for more memory than this to decode is not decoded: the
// header of a hostile file could otherwise claim gigabytes. xz -9 needs 65 MiB.
constexpr std::uint64_t kDecoderMemoryLimit = 512ull * 1024 * 1024;

struct CloseFd {
  int fd;
  ~CloseFd() { ::close(fd); }
};

struct EndStream {
  void operator()(lzma_stream* stream) const {
    lzma_end(stream);
    delete stream;
  }
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string lzmaMessage(lzma_ret result) {
  switch (result) {
    case LZMA_BUF_ERROR: return "the xz stream ends too early (truncated)";
    case LZMA_DATA_ERROR: return "the xz stream is corrupt";
    case LZMA_FORMAT_ERROR: return "not an xz stream";
    case LZMA_OPTIONS_ERROR: return "unsupported xz options";
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "the xz stream needs more memory than allowed";
    default: return "xz decoder error " + std::to_string(static_cast<int>(result));
  }
}

// Decompresses what it is fed and hashes the output; after the first error it
// only remembers why.
class Extractor {
 public:
  Extractor() : stream_(newStream()), out_(new std::uint8_t[kDecodeBlock]) {
    const lzma_ret started = lzma_stream_decoder(stream_.get(), kDecoderMemoryLimit, LZMA_CONCATENATED);
    if (started != LZMA_OK) error_ = lzmaMessage(started);
  }

  void feed(const std::uint8_t* data, std::size_t size) { run(data, size, LZMA_RUN); }

  // Ends the input; fills the digest's extract fields or its extractError.
  void finish(ComputedDigest& digest) {
    if (error_.empty() && !ended_) run(nullptr, 0, LZMA_FINISH);
    if (error_.empty() && !ended_) error_ = lzmaMessage(LZMA_BUF_ERROR);
    if (!error_.empty()) {
      digest.extractError = error_;
      return;
    }
    digest.extractSize = static_cast<std::int64_t>(stream_->total_out);
    digest.extractSha256 = hash_.finish();
  }

 private:
  static lzma_stream* newStream() {
    const lzma_stream initial = LZMA_STREAM_INIT;
    return new lzma_stream(initial);
  }

  void run(const std::uint8_t* data, std::size_t size, lzma_action action) {
    if (!error_.empty()) return;
    if (ended_) {
      // LZMA_CONCATENATED reports the end only at LZMA_FINISH, so bytes after
      // it cannot come here; kept as a guard all the same.
      if (size > 0) error_ = "data after the end of the xz stream";
      return;
    }
    stream_->next_in = data;
    stream_->avail_in = size;
    for (;;) {
      stream_->next_out = out_.get();
      stream_->avail_out = kDecodeBlock;
      const lzma_ret result = lzma_code(stream_.get(), action);
      const std::size_t produced = kDecodeBlock - stream_->avail_out;
      hash_.update(std::string_view(reinterpret_cast<const char*>(out_.get()), produced));
      if (result == LZMA_STREAM_END) {
        ended_ = true;
        return;
      }
      if (result != LZMA_OK) {
        error_ = lzmaMessage(result);
        return;
      }
      // All input taken and the output not full: nothing more until more comes.
      if (stream_->avail_in == 0 && stream_->avail_out != 0) return;
    }
  }

  std::unique_ptr<lzma_stream, EndStream> stream_;
  std::unique_ptr<std::uint8_t[]> out_;
  Sha256 hash_;
  std::string error_;
  bool ended_ = false;
};

DigestError failure(DigestFailure kind, std::string message) { return DigestError{kind, std::move(message)}; }

}  // namespace

std::int64_t modTimeNanos(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

namespace {

std::expected<ComputedDigest, DigestError> digestFile(const std::string& path, const DigestProgress& progress,
                                                      bool decode) {
  if (path.find('\0') != std::string::npos) return std::unexpected(failure(DigestFailure::unreadable, "bad path"));
  // O_NONBLOCK: a FIFO named like an image must not hang the digester; it is
  // turned away by the type check right after.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(failure(DigestFailure::unreadable, std::strerror(errno)));
  CloseFd closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0) return std::unexpected(failure(DigestFailure::unreadable, std::strerror(errno)));
  if (!S_ISREG(before.st_mode)) return std::unexpected(failure(DigestFailure::unreadable, "not a regular file"));
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  ComputedDigest digest;
  digest.modTime = modTimeNanos(before);
  Sha256 whole;
  Sha256 piece;
  std::int64_t inPiece = 0;
  std::optional<Extractor> extractor;
  if (decode) extractor.emplace();
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kReadBlock]);
  std::int64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.get(), kReadBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(DigestFailure::unreadable, std::strerror(errno)));
    }
    if (n == 0) break;
    const std::string_view bytes(reinterpret_cast<const char*>(block.get()), static_cast<std::size_t>(n));
    whole.update(bytes);
    // A block may end a piece and start the next.
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const std::size_t take = std::min<std::size_t>(bytes.size() - offset, kPieceSize - inPiece);
      piece.update(bytes.substr(offset, take));
      inPiece += static_cast<std::int64_t>(take);
      offset += take;
      if (inPiece == kPieceSize) {
        digest.pieces.push_back(piece.finish());
        inPiece = 0;
      }
    }
    if (extractor) extractor->feed(block.get(), bytes.size());
    done += n;
    if (done > before.st_size) break;  // growing: caught by the checks below
    if (progress && !progress(done)) return std::unexpected(failure(DigestFailure::stopped, "stopped"));
  }
  if (inPiece > 0) digest.pieces.push_back(piece.finish());

  // The digest belongs to the file only if nothing wrote to it meanwhile and
  // the path still names it.
  struct stat after {};
  struct stat atPath {};
  if (::fstat(fd, &after) != 0 || !sameFile(before, after) || done != before.st_size ||
      ::stat(path.c_str(), &atPath) != 0 || !sameFile(before, atPath)) {
    return std::unexpected(failure(DigestFailure::changed, "the file changed while it was read"));
  }
  digest.size = done;
  digest.sha256 = whole.finish();
  if (extractor) extractor->finish(digest);
  return digest;
}

}  // namespace

std::expected<ComputedDigest, DigestError> computeImageDigest(const std::string& path, const DigestProgress& progress) {
  return digestFile(path, progress, true);
}

std::expected<ComputedDigest, DigestError> computeFileDigest(const std::string& path) {
  return digestFile(path, {}, false);
}

}  // namespace digest
