/*
 * Builds responses with an in-memory body or none; JSON goes through the text builder with its own
 * content type, while an empty answer sets no headers.
 */
#include "http/response.hpp"

namespace tallvane::http {

Response Response::text(int status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", content_type);
  r.body = std::move(body);
  return r;
}

Response Response::json_text(int status, std::string json) {
  return text(status, std::move(json), "application/json");
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace tallvane::http
