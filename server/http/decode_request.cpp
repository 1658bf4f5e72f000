/*
 * Bridges the server's request and response types to the decoder. Failures to read the body are
 * recorded in the view, for the decoder's checks to turn into answers.
 */
#include "server/http/decode_request.h"

namespace trov::server::http {

// The view borrows from both `req` and `body`, so both must outlive it and stay unchanged while it
// is used.
RequestView request_view(trov::http::Request& req, uint64_t limit, std::string& body) {
  RequestView view;
  if (const std::string* type = trov::http::visible_header(req.headers, "content-type")) view.content_type = *type;
  view.query = req.query;
  if (req.body_too_large) {
    view.body_too_large = true;
    return view;
  }
  auto read = req.read_body(limit);
  if (read) {
    body = std::move(*read);
    view.body = body;
  } else if (read.error() == trov::http::BodyError::too_large) {
    view.body_too_large = true;
  } else {
    view.body_error = "the client went away before the end of the body";
  }
  return view;
}

trov::http::Response rejection_response(const DecodeRejection& r) {
  return trov::http::text_response(r.status, r.message, kPlainText);
}

}  // namespace trov::server::http
