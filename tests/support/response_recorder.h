// ResponseRecorder: a ResponseWriter that keeps what a handler produced, for
// handler unit tests. It adds none of the server's default headers.
#pragma once

#include <string>

#include "http/response_writer.h"

namespace testing_support {

class ResponseRecorder : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  std::expected<std::int64_t, std::string> sendFile(int fd, std::int64_t offset,
                                                   std::int64_t length) override;

  int status() const { return status_ == 0 ? 200 : status_; }
  bool headerWritten() const { return status_ != 0; }
  // The header fields as they stood when the status was sent (or now, if not yet).
  const http::Headers& sentHeaders() const { return status_ == 0 ? headers_ : sentHeaders_; }
  const std::string& body() const { return body_; }

 private:
  http::Headers headers_;
  http::Headers sentHeaders_;
  int status_ = 0;
  std::string body_;
};

}  // namespace testing_support
