// One request example per route of the API router, for the cross-company
// isolation test: each names company A's records through placeholders
// ("@A@" A's company id, "@qc@" the company named in the query, "@tx@" A's
// booking, ...) that the test fills in before sending. Plain data; read-only
// after start-up.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallvane::api::testing {

struct IsolationFormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct IsolationExample {
  std::string method;
  std::string route;   // as the router lists it: "/api/v1/relations/get", "/api/v1/kor/status"
  std::string target;  // path and query sent, with placeholders
  std::string json;    // JSON body with placeholders; empty: no body
  std::vector<IsolationFormPart> form;  // a multipart body instead (placeholders filled)
  // Changes that end what later examples need (deletes, closes, logout): run
  // after every other example of the same caller.
  bool last = false;
};

// The table, in route-list order of the modules.
const std::vector<IsolationExample>& isolation_examples();

// `text` with every "@name@" of `values` replaced by its value.
std::string fill_isolation_placeholders(std::string text,
                                        const std::map<std::string, std::string>& values);

}  // namespace tallvane::api::testing
