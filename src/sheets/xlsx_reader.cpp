/*
 * Unpacks an xlsx archive held in memory and turns its XML into typed cells, in two stages.
 * Opening reads the sheet list, relationships, shared strings and date styles once and keeps them
 * beside the archive handle; reading a sheet then unpacks that sheet's part and resolves its cells
 * against those tables. Both stages fetch parts through one helper that enforces the size limit. A
 * missing workbook or sheet part is an error, while missing relationships, strings or styles leave
 * their table empty and reading goes on.
 */
#include "sheets/xlsx_reader.hpp"

#include <zip.h>

#include <charconv>
#include <map>
#include <pugixml.hpp>

namespace tallvane::sheets {

namespace {

struct ZipDeleter {
  // Discarding closes the archive without writing anything back and releases the source it was
  // opened from.
  void operator()(zip_t* z) const { zip_discard(z); }
};

// "BC12" -> column 54 (0-based), row 11 (0-based).
bool parse_ref(std::string_view ref, std::size_t& col, std::size_t& row) {
  std::size_t i = 0;
  col = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
    // Letters count as base 26 with A as 1: B gives 2, then C gives 2 * 26 + 3 = 55, and the final
    // subtraction makes it 54.
    col = col * 26 + static_cast<std::size_t>(ref[i] - 'A' + 1);
    // Checked inside the loop so that a long run of letters cannot overflow col; 16384 is column
    // XFD, the last one a sheet can have.
    if (col > 16384) return false;
    ++i;
  }
  // Both halves are required: "BC" and "12" are refused.
  if (i == 0 || i == ref.size()) return false;
  std::size_t r = 0;
  auto [p, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  // Trailing characters are refused, and so is row 0, which would wrap around in r - 1.
  if (ec != std::errc() || p != ref.data() + ref.size() || r == 0) return false;
  col -= 1;
  row = r - 1;
  return true;
}

// The text of a run of <t> elements (rich text keeps its runs' texts).
std::string inline_text(const pugi::xml_node& node) {
  std::string out;
  if (auto t = node.child("t")) out += t.text().get();
  for (auto r : node.children("r")) out += r.child("t").text().get();
  return out;
}

// Tries an integer first so that whole numbers stay exact. "12" is consumed entirely and becomes
// an int64; "12.5" stops at the point, fails the end check and becomes a double, as does a whole
// number too large for int64. Text that is neither gives an empty cell.
Cell number_cell(std::string_view text) {
  std::int64_t i = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && p == text.data() + text.size()) return i;
  double d = 0;
  auto [q, ec2] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec2 == std::errc() && q == text.data() + text.size()) return d;
  return EmptyCell{};
}

bool is_builtin_date_format(unsigned id) {
  return (id >= 14 && id <= 22) || (id >= 45 && id <= 47);
}

// Whether a custom number format shows a date or time: a day, month or year
// code outside quoted text, escaped characters, [colour]/[$-locale] sections
// and the characters that "_" (width of) and "*" (fill with) name.
bool is_date_format_code(std::string_view code) {
  // In "[Red]0.00" the d sits inside brackets and is passed over, so the answer is false; "[h]:mm"
  // is true through the m after the bracket.
  bool in_quote = false;
  bool in_bracket = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (in_quote) {
      in_quote = c != '"';
    } else if (in_bracket) {
      in_bracket = c != ']';
    } else if (c == '"') {
      in_quote = true;
    } else if (c == '[') {
      in_bracket = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal
    } else if (c == 'd' || c == 'D' || c == 'm' || c == 'M' || c == 'y' || c == 'Y') {
      return true;
    }
  }
  return false;
}

// Per cell style (the index a cell's "s" names), whether it formats a date.
std::vector<bool> date_styles(std::string_view styles_xml) {
  std::vector<bool> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(styles_xml.data(), styles_xml.size(), pugi::parse_default,
                       pugi::encoding_utf8)) {
    // An empty list makes the caller treat no style as a date, so numbers stay plain numbers.
    return out;
  }
  const pugi::xml_node sheet = doc.child("styleSheet");
  std::map<unsigned, bool> custom;
  for (auto f : sheet.child("numFmts").children("numFmt")) {
    custom[f.attribute("numFmtId").as_uint()] =
        is_date_format_code(f.attribute("formatCode").value());
  }
  for (auto xf : sheet.child("cellXfs").children("xf")) {
    const unsigned id = xf.attribute("numFmtId").as_uint();
    const auto it = custom.find(id);
    // One entry is pushed per xf, in document order, because a cell's "s" is a position in this
    // list. A custom code declared for an id takes precedence over the built-in ranges.
    out.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
  }
  return out;
}

}  // namespace

// The archive reads straight from `bytes`, so `bytes` must stay unchanged and outlive it: members
// are destroyed in reverse order, which discards the archive first. Moving a Workbook moves the
// pointer to this struct, so the buffer stays where it is.
struct Workbook::Impl {
  std::string bytes;
  std::unique_ptr<zip_t, ZipDeleter> archive;
  XlsxLimits limits;
  std::vector<std::string> names;
  // Runs parallel to `names`: the path at an index belongs to the sheet name at that index.
  std::vector<std::string> paths;
  std::vector<std::string> shared;
  std::vector<bool> date_style;  // per cell style: a date format

  std::expected<std::string, std::string> part(std::string_view name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    const std::string n(name);
    if (zip_stat(archive.get(), n.c_str(), 0, &st) != 0) {
      return std::unexpected("onderdeel ontbreekt: " + n);
    }
    // An entry whose size is unknown is refused too, since st.size would then mean nothing.
    if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > limits.max_part_bytes) {
      return std::unexpected("onderdeel te groot: " + n);
    }
    zip_file_t* f = zip_fopen(archive.get(), n.c_str(), 0);
    if (f == nullptr) return std::unexpected("onderdeel niet leesbaar: " + n);
    // The size is what the archive claims: memory grows with the bytes that
    // actually unpack, so a small file cannot make the reader set aside the
    // limit up front.
    std::string out;
    char chunk[64 * 1024];
    zip_int64_t got = 0;
    while ((got = zip_fread(f, chunk, sizeof chunk)) > 0) {
      // Stopping here leaves got above zero, so the check after closing reports the part as
      // unreadable. The same check catches a read error (got negative) and a part that unpacks to
      // fewer bytes than claimed.
      if (out.size() + static_cast<std::size_t>(got) > st.size) break;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    zip_fclose(f);
    if (got != 0 || out.size() != st.size) {
      return std::unexpected("onderdeel niet leesbaar: " + n);
    }
    return out;
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header, where Impl is incomplete and unique_ptr could not destroy
// it.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }

std::expected<Workbook, std::string> Workbook::open(std::string bytes, XlsxLimits limits) {
  auto impl = std::make_unique<Impl>();
  // Moved into its final place before the source is created, because the source keeps a pointer to
  // this buffer. The 0 passed below leaves ownership of the memory with impl.
  impl->bytes = std::move(bytes);
  impl->limits = limits;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
  if (src == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (z == nullptr) {
    // The archive takes over the source only when opening succeeds; on failure it still has to be
    // freed here.
    zip_source_free(src);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);
  // From here on an early return closes the archive through impl.
  impl->archive.reset(z);
  const zip_int64_t entries = zip_get_num_entries(z, 0);
  if (entries < 0 || static_cast<std::size_t>(entries) > limits.max_archive_entries) {
    return std::unexpected(std::string("te veel onderdelen in het archief"));
  }
  auto workbook = impl->part("xl/workbook.xml");
  if (!workbook) return std::unexpected(std::move(workbook.error()));
  std::map<std::string, std::string> targets;
  std::string styles_path = "xl/styles.xml";
  if (auto rels = impl->part("xl/_rels/workbook.xml.rels")) {
    pugi::xml_document doc;
    if (doc.load_buffer(rels->data(), rels->size(), pugi::parse_default, pugi::encoding_utf8)) {
      for (auto r : doc.child("Relationships").children("Relationship")) {
        std::string target = r.attribute("Target").value();
        // A leading slash means the target counts from the archive root, otherwise from xl/. Both
        // "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" become
        // "xl/worksheets/sheet1.xml", the form in which part() looks names up.
        if (!target.empty() && target[0] == '/') {
          target = target.substr(1);
        } else {
          target = "xl/" + target;
        }
        // Comparing just the ending accepts both the transitional and the strict form of the
        // relationship type.
        if (std::string_view(r.attribute("Type").value()).ends_with("/styles")) {
          styles_path = target;
        }
        targets[r.attribute("Id").value()] = target;
      }
    }
  }
  pugi::xml_document doc;
  // pugixml never reads a DTD's entities, so nothing external is loaded.
  if (!doc.load_buffer(workbook->data(), workbook->size(), pugi::parse_default,
                       pugi::encoding_utf8)) {
    return std::unexpected(std::string("workbook.xml is geen geldige XML"));
  }
  for (auto s : doc.child("workbook").child("sheets").children("sheet")) {
    impl->names.emplace_back(s.attribute("name").value());
    const std::string rid = s.attribute("r:id").value();
    auto it = targets.find(rid);
    // Without a matching relationship the conventional path is used. The name was pushed just
    // before, so names.size() is already the 1-based number: the first sheet gives sheet1.xml.
    impl->paths.push_back(it != targets.end() ? it->second
                                              : "xl/worksheets/sheet" +
                                                    std::to_string(impl->names.size()) + ".xml");
  }
  if (auto strings = impl->part("xl/sharedStrings.xml")) {
    pugi::xml_document sdoc;
    if (sdoc.load_buffer(strings->data(), strings->size(), pugi::parse_default,
                         pugi::encoding_utf8)) {
      // An empty string item is pushed as well; skipping it would shift the indexes that "s" cells
      // refer to.
      for (auto si : sdoc.child("sst").children("si")) impl->shared.push_back(inline_text(si));
    }
  }
  if (auto styles = impl->part(styles_path)) impl->date_style = date_styles(*styles);
  return Workbook(std::move(impl));
}

std::expected<std::vector<Row>, std::string> Workbook::read_sheet(std::string_view name) const {
  std::size_t index = impl_->names.size();
  for (std::size_t i = 0; i < impl_->names.size(); ++i) {
    // The loop runs on after a match, so of two sheets with the same name the last is read.
    if (impl_->names[i] == name) index = i;
  }
  if (index == impl_->names.size())
    return std::unexpected("sheet niet gevonden: " + std::string(name));
  auto xml = impl_->part(impl_->paths[index]);
  if (!xml) return std::unexpected(std::move(xml.error()));
  pugi::xml_document doc;
  if (!doc.load_buffer(xml->data(), xml->size(), pugi::parse_default, pugi::encoding_utf8)) {
    return std::unexpected(std::string("sheet is geen geldige XML"));
  }
  std::vector<Row> rows;
  std::size_t width = 0;
  std::size_t next_row = 0;
  for (auto r : doc.child("worksheet").child("sheetData").children("row")) {
    std::size_t row_index = next_row;
    if (auto attr = r.attribute("r")) {
      const unsigned long long n = attr.as_ullong();
      // as_ullong also gives 0 for text that is no number, so this refuses both cases before n - 1
      // can wrap.
      if (n == 0) return std::unexpected(std::string("ongeldig rijnummer"));
      row_index = static_cast<std::size_t>(n - 1);
    }
    // Tested before the resize below, so a huge row number allocates nothing.
    if (row_index >= impl_->limits.max_rows) {
      return std::unexpected(std::string("te veel rijen in de sheet"));
    }
    next_row = row_index + 1;
    // Skipped row numbers become empty rows, which keeps a row's index equal to its sheet row
    // minus one.
    if (rows.size() <= row_index) rows.resize(row_index + 1);
    std::size_t next_col = 0;
    for (auto c : r.children("c")) {
      std::size_t col = next_col;
      std::size_t ref_row = row_index;
      if (auto ref = c.attribute("r")) {
        if (!parse_ref(ref.value(), col, ref_row)) {
          return std::unexpected("ongeldige celverwijzing: " + std::string(ref.value()));
        }
      }
      if (col >= impl_->limits.max_columns) {
        return std::unexpected(std::string("te veel kolommen in de sheet"));
      }
      next_col = col + 1;
      const std::string type = c.attribute("t").value();
      const std::string v = c.child("v").text().get();
      Cell cell = EmptyCell{};
      if (type == "s") {
        std::size_t i = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
        // An index that does not parse or lies beyond the table leaves the cell empty.
        if (ec == std::errc() && p == v.data() + v.size() && i < impl_->shared.size()) {
          cell = impl_->shared[i];
        }
      } else if (type == "inlineStr") {
        cell = inline_text(c.child("is"));
      } else if (type == "str") {
        cell = v;
      } else if (type == "b") {
        cell = v == "1";
      } else if (type == "e") {
        cell = ErrorCell{v};
      } else if (type == "d") {
        cell = DateTimeText{v};
      } else if (!v.empty()) {
        // Reached by cells typed "n" or without a type. When the style is a date, the number is
        // rewrapped as DateTime so that it is not taken for an amount; an empty cell matches
        // neither alternative and stays empty.
        cell = number_cell(v);
        const auto style = c.attribute("s");
        if (style && style.as_uint() < impl_->date_style.size() &&
            impl_->date_style[style.as_uint()]) {
          if (const auto* i = std::get_if<std::int64_t>(&cell)) {
            cell = DateTime{static_cast<double>(*i)};
          } else if (const auto* d = std::get_if<double>(&cell)) {
            cell = DateTime{*d};
          }
        }
      }
      width = std::max(width, col + 1);
      // Measures the block as it will be after padding, not the cells seen. With the default
      // limits 20000 rows of 12 columns (240000) pass and 13 columns (260000) do not.
      if (rows.size() * width > impl_->limits.max_cells) {
        return std::unexpected(std::string("te veel cellen in de sheet"));
      }
      Row& row = rows[row_index];
      // Grows just to this cell; padding to the full width waits until the last row is known. A
      // repeated reference overwrites the earlier cell.
      if (row.size() <= col) row.resize(col + 1);
      row[col] = std::move(cell);
    }
  }
  if (width == 0) rows.clear();
  // Rows without cells below the last cell still widen to the block.
  if (rows.size() * width > impl_->limits.max_cells) {
    return std::unexpected(std::string("te veel cellen in de sheet"));
  }
  for (Row& row : rows) row.resize(width);
  return rows;
}

}  // namespace tallvane::sheets
