/*
 * Turns a database URL into a DatabaseUrl by cutting the raw text at its separators first and
 * decoding each piece afterwards, so an escaped separator stays part of its piece. Each decoded
 * name and value goes to a step that checks it and sets the matching field. The first failure ends
 * the parse and is handed up as the Result's error. No state outlives a call.
 */
#include "storage/database_url.hpp"

#include "core/encoding.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tallvane::storage {

namespace {

// Decodes %XX escapes; `plus_is_space` for form-encoded query parts.
Result<std::string> percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" at the end has i + 2 equal to the size and
      // fails, while "%41" passes.
      if (i + 2 >= in.size()) {
        return fail(DomainError::storage(
            fmt::format("invalid percent escape in database URL: {:?}", std::string(in))));
      }
      const int hi = core::hex_digit_value(in[i + 1]);
      const int lo = core::hex_digit_value(in[i + 2]);
      if (hi < 0 || lo < 0) {
        return fail(DomainError::storage(
            fmt::format("invalid percent escape in database URL: {:?}", std::string(in))));
      }
      // "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the whole result, since one character may span several escapes: "%C3%A9" is valid
  // only once both bytes are there.
  if (!core::is_valid_utf8(out)) {
    return fail(DomainError::storage("database URL is not valid UTF-8 after decoding"));
  }
  return out;
}

// Names and values match exactly, case included. A field stays unset unless its option appears,
// and a repeated option overwrites the earlier value.
Result<void> apply_option(DatabaseUrl& url, const std::string& name, const std::string& value) {
  auto bad_value = [&] {
    return fail(DomainError::storage(
        fmt::format("unknown value {:?} for database URL option {:?}", value, name)));
  };
  if (name == "mode") {
    if (value == "ro") {
      url.mode = DatabaseUrl::Mode::ReadOnly;
    } else if (value == "rw") {
      url.mode = DatabaseUrl::Mode::ReadWrite;
    } else if (value == "rwc") {
      url.mode = DatabaseUrl::Mode::ReadWriteCreate;
    } else if (value == "memory") {
      url.mode = DatabaseUrl::Mode::Memory;
    } else {
      return bad_value();
    }
  } else if (name == "cache") {
    if (value == "shared") {
      url.shared_cache = true;
    } else if (value == "private") {
      url.shared_cache = false;
    } else {
      return bad_value();
    }
  } else if (name == "immutable") {
    if (value == "true" || value == "1") {
      url.immutable = true;
    } else if (value == "false" || value == "0") {
      url.immutable = false;
    } else {
      return bad_value();
    }
  } else if (name == "vfs") {
    url.vfs = value;
  } else {
    return fail(DomainError::storage(fmt::format("unknown database URL option {:?}", name)));
  }
  return {};
}

}  // namespace

Result<DatabaseUrl> parse_database_url(std::string_view url) {
  if (url.empty()) url = kDefaultDatabaseUrl;
  if (url.starts_with("sqlite://")) url.remove_prefix(9);
  if (url.starts_with("sqlite:")) url.remove_prefix(7);

  std::string_view path_part = url;
  std::string_view query;
  if (const auto q = url.find('?'); q != std::string_view::npos) {
    path_part = url.substr(0, q);
    query = url.substr(q + 1);
  }

  DatabaseUrl out;
  auto path = percent_decode(path_part, false);
  if (!path) return fail(path.error());
  // Reached with an empty path by "sqlite:?mode=ro", which opens the default file with its options
  // kept.
  out.path = path->empty() ? std::string(kDefaultDatabasePath) : *std::move(path);

  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Skips the empty pieces that "&&" or a leading "&" leaves.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    if (!name) return fail(name.error());
    // Without "=" the value is empty: a bare "mode" is refused, a bare "vfs" sets an empty name.
    auto value = percent_decode(
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!value) return fail(value.error());
    if (auto applied = apply_option(out, *name, *value); !applied) return fail(applied.error());
  }
  return out;
}

Result<std::string> database_path_from_url(std::string_view url) {
  // Options are checked here too, so a bad one fails even though only the path is returned.
  auto parsed = parse_database_url(url);
  if (!parsed) return fail(parsed.error());
  return std::move(parsed->path);
}

}  // namespace tallvane::storage
