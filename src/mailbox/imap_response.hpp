// mailbox::imap_response — reading one IMAP server response (a line with any
// `{n}` literals that follow it) and its parenthesised items. Internal to the
// IMAP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::mailbox {

class ImapTransport;

// The response text holds each literal as the marker "\x01<index>\x01".
struct ImapResponse {
  std::string text;
  std::vector<std::string> literals;       // kept bytes (at most the cap)
  std::vector<std::size_t> literal_sizes;  // sizes the server announced
};

std::expected<ImapResponse, std::string> read_imap_response(ImapTransport& transport,
                                                            std::size_t literal_cap);

struct ImapItem {
  enum class Kind : std::uint8_t { atom, string, literal, list, nil };
  Kind kind = Kind::atom;
  std::string text;                // atom or string value
  std::size_t literal_index = 0;   // for literal
  std::vector<ImapItem> children;  // for list
};

// Parses one parenthesised list starting at text[pos] == '('.
std::expected<ImapItem, std::string> parse_imap_list(std::string_view text, std::size_t& pos);

// One FETCH response's UID and BODY[] content (a literal index or a string).
struct ImapFetchItem {
  std::optional<std::uint32_t> uid;
  std::optional<ImapItem> body;
};
// nullopt when `response` is not "* <n> FETCH (...)".
std::expected<std::optional<ImapFetchItem>, std::string> read_imap_fetch(
    const ImapResponse& response);

std::optional<std::uint32_t> parse_imap_uint32(std::string_view digits);

}  // namespace tallvane::mailbox
