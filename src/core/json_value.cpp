/*
 * Turns a text into a tree of nodes that store byte offsets, and answers questions about it
 * through small views made of a tree pointer and a node index. The Document owns the tree on the
 * heap, and the views borrow it, so they must not outlive it. Parsing records structure only;
 * strings, keys and numbers are decoded from the kept text whenever they are asked for. A text
 * that stops being JSON still gives a tree, and the stored fault comes back when a reader reaches
 * the broken place. A caller therefore reads the children, then asks for the container fault, and
 * checks for trailing text last.
 */
#include "core/json_value.hpp"

#include "core/json_tree.hpp"

namespace tallvane::core::json {

using detail::Code;
using detail::Node;
using detail::Tree;

// ---------------------------------------------------------------------------
// Error

std::string Error::to_string() const {
  if (path.empty()) return located_message();
  return path + ": " + located_message();
}

std::string Error::located_message() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------------------
// Document

Document::Document() : tree_(std::make_unique<Tree>()) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Tree to
// delete it, and the public header only declares that type. A move hands over the pointer while
// the Tree stays at its address, which keeps existing Values valid.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string_view text, ParseOptions options) {
  Document doc;
  Tree& t = *doc.tree_;
  t.text.assign(text);
  // Nodes hold offsets in 32 bits, and the largest value is taken by kNone, so longer texts are
  // refused before any offset is narrowed. The single Invalid node gives root() something to view,
  // and the fault must be set with it because reading that node reports it.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    Node n;
    n.kind = Kind::Invalid;
    n.broken = true;
    t.nodes.push_back(n);
    const detail::At at{Code::InputTooLarge, 0};
    t.fault = detail::Fault{at, at, 0, detail::Site::Slot};
    return doc;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') t.line_starts.push_back(detail::u32(i + 1));
  }
  // A value takes at least one byte and a separator, so this bounds the node
  // count; pages of the reservation that are never used are never touched.
  t.nodes.reserve(text.size() / 2 + 1);
  if (options.max_depth == 0) options.max_depth = 1;
  detail::parse_tree(t, options);
  return doc;
}

Value Document::root() const { return Value(tree_.get(), 0); }

// Nodes are stored parent first, in text order, so the first one that fails to decode is the
// earliest such fault. A member's key is tried before its value, as it is written first.
std::optional<Error> Document::syntax_error() const {
  const Tree& t = *tree_;
  for (std::uint32_t i = 0; i < t.nodes.size(); ++i) {
    const Node& n = t.nodes[i];
    if (n.has_key) {
      auto key = detail::decode_string(t.text, n.key_begin);
      if (!key) {
        // A key that does not decode has no name to show, so the path is the object's own path
        // plus an unnamed segment.
        std::vector<detail::Segment> path = t.segments(n.parent);
        path.push_back(detail::Segment{detail::Segment::Type::Unknown, {}, 0});
        return t.syntax(key.error(), std::move(path));
      }
    }
    if (n.kind == Kind::String) {
      auto s = detail::decode_string(t.text, n.begin);
      if (!s) return t.syntax(s.error(), t.segments(i));
    } else if (n.kind == Kind::Number) {
      if (!detail::parse_number(std::string_view(t.text).substr(n.begin, n.end - n.begin))) {
        return t.syntax(detail::At{Code::NumberOutOfRange, n.end}, t.segments(i));
      }
    }
  }
  // Parsing stopped at this fault, so the nodes checked above come before it in the text and their
  // faults take precedence. Trailing text lies after the whole value and is asked about last.
  if (t.fault) return t.typed_fault();
  return trailing_error();
}

std::optional<Error> Document::trailing_error() const {
  if (!tree_->trailing) return std::nullopt;
  return tree_->syntax(*tree_->trailing, {});
}

Result<Document> parse(std::string_view text, ParseOptions options) {
  Document doc = Document::parse(text, options);
  // This check decodes the strings and numbers and discards the results; later reads decode them
  // again.
  if (auto e = doc.syntax_error()) return std::unexpected(std::move(*e));
  return doc;
}

// ---------------------------------------------------------------------------
// Value

Kind Value::kind() const { return tree_->nodes[index_].kind; }
bool Value::boolean() const { return tree_->nodes[index_].truth; }

std::string_view Value::number_text() const { return raw(); }

std::string_view Value::raw() const {
  const Node& n = tree_->nodes[index_];
  // A broken value has no usable end, so the view runs to the end of the text. The clamp keeps
  // substr from throwing when the start lies past the last byte.
  if (n.kind == Kind::Invalid || n.broken) {
    return std::string_view(tree_->text).substr(std::min<std::size_t>(n.begin, tree_->text.size()));
  }
  return std::string_view(tree_->text).substr(n.begin, n.end - n.begin);
}

Result<Number> Value::number() const {
  const Node& n = tree_->nodes[index_];
  if (n.kind != Kind::Number) return std::unexpected(invalid_type("a number"));
  auto num = detail::parse_number(raw());
  if (!num) {
    return std::unexpected(
        tree_->syntax(detail::At{Code::NumberOutOfRange, n.end}, tree_->segments(index_)));
  }
  return *num;
}

Result<std::string> Value::string() const {
  const Node& n = tree_->nodes[index_];
  if (n.kind != Kind::String) return std::unexpected(invalid_type("a string"));
  auto s = detail::decode_string(tree_->text, n.begin);
  if (!s) return std::unexpected(tree_->syntax(s.error(), tree_->segments(index_)));
  return std::move(*s);
}

// The first child sits directly after its container, and index 0 can mark the end because the root
// is nobody's sibling. For [1,[2],3] the nodes are 0 to 4 in text order, and iteration visits 1, 2
// and 4, stepping over node 3 inside the nested array.
Value::Range Value::children() const {
  const Node& n = tree_->nodes[index_];
  const bool has = (n.kind == Kind::Array || n.kind == Kind::Object) && n.count > 0;
  return Range(Iterator(tree_, has ? index_ + 1 : 0));
}

Value::Iterator& Value::Iterator::operator++() {
  index_ = tree_->nodes[index_].next;
  return *this;
}

std::size_t Value::size() const {
  const Node& n = tree_->nodes[index_];
  return (n.kind == Kind::Array || n.kind == Kind::Object) ? n.count : 0;
}

std::optional<Value> Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return std::nullopt;
  for (Value m : children()) {
    const std::string_view raw = m.raw_key();
    if (raw.find('\\') == std::string_view::npos) {
      if (raw == key) return m;
      continue;
    }
    auto k = m.key();
    if (k && *k == key) return m;
  }
  return std::nullopt;
}

Result<std::string> Value::key() const {
  const Node& n = tree_->nodes[index_];
  // A root or an array element has no key and gives an empty string, not an error.
  if (!n.has_key) return std::string();
  auto k = detail::decode_string(tree_->text, n.key_begin);
  if (!k) {
    std::vector<detail::Segment> path = tree_->segments(n.parent);
    path.push_back(detail::Segment{detail::Segment::Type::Unknown, {}, 0});
    return std::unexpected(tree_->syntax(k.error(), std::move(path)));
  }
  return std::move(*k);
}

std::string_view Value::raw_key() const {
  const Node& n = tree_->nodes[index_];
  if (!n.has_key) return {};
  // The offsets include both quotes. A key "ab" whose opening quote is byte 1 has key_end 5, so
  // this takes 2 bytes from byte 2.
  return std::string_view(tree_->text).substr(n.key_begin + 1, n.key_end - n.key_begin - 2);
}

std::size_t Value::line() const {
  const Node& n = tree_->nodes[index_];
  // A position describes the bytes before an index, so one is added to count the value's own first
  // byte: a value at offset 0 gets column 1. The clamp covers an Invalid place at the end of the
  // text.
  return tree_->position(std::min<std::size_t>(tree_->text.size(), n.begin + 1)).first;
}

std::size_t Value::column() const {
  const Node& n = tree_->nodes[index_];
  return tree_->position(std::min<std::size_t>(tree_->text.size(), n.begin + 1)).second;
}

bool Value::intact() const { return !tree_->nodes[index_].broken; }

Result<std::string> Value::describe() const {
  const Node& n = tree_->nodes[index_];
  switch (n.kind) {
    case Kind::Null:
      return std::string("null");
    case Kind::Bool:
      return std::string(n.truth ? "boolean `true`" : "boolean `false`");
    case Kind::Number: {
      auto num = detail::parse_number(raw());
      if (!num) {
        return std::unexpected(
            tree_->syntax(detail::At{Code::NumberOutOfRange, n.end}, tree_->segments(index_)));
      }
      switch (num->type) {
        case Number::Type::Unsigned:
          return "integer `" + std::to_string(num->u) + "`";
        case Number::Type::Signed:
          return "integer `" + std::to_string(num->i) + "`";
        case Number::Type::Float:
          return "floating point `" + detail::format_float(num->f) + "`";
      }
      return std::string();
    }
    case Kind::String: {
      auto s = string();
      if (!s) return std::unexpected(std::move(s.error()));
      return "string " + detail::quote_for_message(*s);
    }
    case Kind::Array:
      return std::string("sequence");
    case Kind::Object:
      return std::string("map");
    case Kind::Invalid:
      break;
  }
  return std::unexpected(tree_->typed_fault());
}

Error Value::invalid_type(std::string_view expected) const {
  // A string or number that fails to decode is reported as that syntax fault, before any complaint
  // about its type. A broken array or object still gives the type error, since describing it does
  // not look inside.
  auto what = describe();
  if (!what) return std::move(what.error());
  const Node& n = tree_->nodes[index_];
  // A container is refused as soon as its opening bracket is seen.
  const bool container = n.kind == Kind::Array || n.kind == Kind::Object;
  return tree_->data(index_, "invalid type: " + *what + ", expected " + std::string(expected),
                     container ? n.begin : n.end);
}

Error Value::invalid_value(std::string_view expected) const {
  auto what = describe();
  if (!what) return std::move(what.error());
  // Going through custom() places the message after the value, and for a broken container returns
  // the syntax fault instead.
  return custom("invalid value: " + *what + ", expected " + std::string(expected));
}

Error Value::custom(std::string message) const {
  const Node& n = tree_->nodes[index_];
  // Nothing after a broken value is reached before its syntax fault.
  if (n.broken) return tree_->typed_fault();
  return tree_->data(index_, std::move(message), n.end);
}

Error Value::unknown_variant(std::string_view name,
                             std::initializer_list<std::string_view> names) const {
  const Node& n = tree_->nodes[index_];
  if (n.kind == Kind::Invalid) return tree_->typed_fault();
  std::vector<detail::Segment> path = tree_->segments(index_);
  // The refused name becomes the last path segment: name x under member kind gives kind.x.
  path.push_back(detail::Segment{detail::Segment::Type::Key, std::string(name), 0});
  std::string message = "unknown variant `" + std::string(name) + "`, ";
  message += names.size() == 0 ? std::string("there are no variants")
                               : "expected " + detail::one_of(names);
  return tree_->make(Error::Category::Data, std::move(message), n.end, std::move(path));
}

std::optional<Error> Value::container_fault() const {
  const Node& n = tree_->nodes[index_];
  // Call this after reading the children, so that a fault in an earlier child is reported first.
  // An Invalid node gives none here because reading it already reports the fault.
  if (!n.broken || n.kind == Kind::Invalid) return std::nullopt;
  return tree_->typed_fault();
}

std::optional<Error> Value::skip_fault() const {
  if (!tree_->nodes[index_].broken) return std::nullopt;
  // Skipping checks strings less strictly than reading, hence the separate stored fault. The path
  // stops at this value, since a skipped value is not descended into.
  return tree_->syntax(tree_->fault->skip, tree_->segments(index_));
}

// Rescans the text after the last consumed element. With [1,2,3] and 2 consumed, that element ends
// at 4, where a comma is found; the 3 follows, so the fault is trailing characters at index 6,
// which is column 6. With [1,] and 1 consumed, it is a trailing comma at index 4.
std::optional<Error> Value::end_fault(std::size_t consumed) const {
  const Node& n = tree_->nodes[index_];
  if (n.kind != Kind::Array) return std::nullopt;
  if (consumed > n.count || (consumed == n.count && !n.broken)) return std::nullopt;
  std::size_t i = n.begin + 1;
  if (consumed > 0) {
    std::uint32_t c = index_ + 1;
    // Starts on the first child, so consumed - 1 steps reach the last consumed one.
    for (std::size_t k = 1; k < consumed; ++k) c = tree_->nodes[c].next;
    i = tree_->nodes[c].end;
  }
  const std::string& s = tree_->text;
  const std::size_t len = s.size();
  while (i < len && detail::is_blank(s[i])) ++i;
  auto at = [&](Code code, std::size_t index) {
    return tree_->syntax(detail::At{code, detail::u32(index)}, tree_->segments(index_));
  };
  if (i == len) return at(Code::EofWhileParsingList, len);
  if (s[i] == ']') return std::nullopt;
  if (s[i] == ',') {
    ++i;
    while (i < len && detail::is_blank(s[i])) ++i;
    if (i < len && s[i] == ']') return at(Code::TrailingComma, i + 1);
    // The text may end right after the comma, and the minimum then keeps the index within it.
    return at(Code::TrailingCharacters, std::min(len, i + 1));
  }
  return at(Code::TrailingCharacters, i + 1);
}

std::optional<Value> member_at(Value value, std::initializer_list<std::string_view> path) {
  // An empty path gives back the starting value itself.
  std::optional<Value> at = value;
  for (std::string_view key : path) {
    if (!at->is_object()) return std::nullopt;
    at = at->find(key);
    if (!at) return std::nullopt;
  }
  return at;
}

std::optional<std::string> string_at(Value value, std::initializer_list<std::string_view> path) {
  auto member = member_at(value, path);
  if (!member || !member->is_string()) return std::nullopt;
  auto text = member->string();
  // A string that fails to decode looks the same to the caller as a missing member.
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace tallvane::core::json
