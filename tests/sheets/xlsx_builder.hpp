// Builds small xlsx workbooks in memory for tests: one sheet of rows whose
// cells are texts (inline strings), integers, floating-point numbers or
// numbers with a cell style (the index into the cellXfs of the styles part
// given to make_xlsx).
#pragma once

#include <zip.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tallvane::sheets::testing {

struct StyledNumber {
  std::string value;  // as written in <v>
  // An index into the cellXfs of the caller's styles part. Nothing here checks that the index
  // exists there, so styles_xml and the styles used in the rows have to be kept in step.
  unsigned style = 0;
};

using TestCell = std::variant<std::monostate, std::string, long long, double, StyledNumber>;
using TestRow = std::vector<TestCell>;

// Turns a zero-based column index into its letters. There is no zero digit, so the index is made
// one-based and 1 is subtracted again before each division. Index 0 gives "A" and 25 gives "Z"; 26
// becomes 27, yields 'A' with 1 left over, then another 'A', so "AA".
inline std::string column_name(std::size_t col) {
  std::string s;
  ++col;
  while (col > 0) {
    s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
    col = (col - 1) / 26;
  }
  return s;
}

inline std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

inline std::string sheet_xml(const std::vector<TestRow>& rows) {
  std::string x =
      R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    x += "<row r=\"" + std::to_string(r + 1) + "\">";
    // An empty (monostate) cell matches no branch and writes nothing, but still uses up its
    // column: {monostate, "x"} puts "x" in B1 and leaves A1 absent.
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const std::string ref = column_name(c) + std::to_string(r + 1);
      const TestCell& cell = rows[r][c];
      if (const auto* s = std::get_if<std::string>(&cell)) {
        x += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + escape(*s) + "</t></is></c>";
      } else if (const auto* i = std::get_if<long long>(&cell)) {
        x += "<c r=\"" + ref + "\"><v>" + std::to_string(*i) + "</v></c>";
      } else if (const auto* d = std::get_if<double>(&cell)) {
        char buf[64];
        // Seventeen significant digits bring any finite double back exactly, so 0.1 is written as
        // 0.10000000000000001. A whole value such as 2.0 comes out as "2", the same text an
        // integer cell gives.
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        x += "<c r=\"" + ref + "\"><v>" + buf + "</v></c>";
      } else if (const auto* n = std::get_if<StyledNumber>(&cell)) {
        x += "<c r=\"" + ref + "\" s=\"" + std::to_string(n->style) + "\"><v>" + n->value +
             "</v></c>";
      }
    }
    x += "</row>";
  }
  return x + "</sheetData></worksheet>";
}

// One sheet of a workbook: without rows it is listed, with its relationship,
// but its part is missing from the archive.
struct TestSheet {
  std::string name;
  // An empty vector is not the same as nullopt: it still writes a sheet part, one with no rows in
  // it.
  std::optional<std::vector<TestRow>> rows;
  bool hidden = false;
};

// The workbook's bytes; `styles_xml` is written as xl/styles.xml when given.
inline std::string make_workbook(const std::vector<TestSheet>& sheets,
                                 const std::string& styles_xml = "") {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  // Closing the archive releases its hold on the buffer source. This extra reference keeps the
  // source alive so the finished bytes can be read after zip_close; zip_source_free below gives it
  // back.
  zip_source_keep(out);
  auto add = [&](const std::string& name, const std::string& content) {
    // libzip does not copy the data of a buffer source, and reads it only when the archive is
    // closed. The content therefore lives on the heap, and the caller must hold the returned
    // pointer until after zip_close.
    auto* copy = new std::string(content);
    zip_source_t* s = zip_source_buffer(z, copy->data(), copy->size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    return copy;
  };
  std::string listed;
  std::string rels;
  std::vector<std::string*> keep;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // One number ties the three places together: the first sheet has sheetId 1, relationship rId1
    // and part sheet1.xml. A sheet without rows keeps its number, so the parts may run sheet1.xml,
    // sheet3.xml.
    const std::string n = std::to_string(i + 1);
    listed += "<sheet name=\"" + escape(sheets[i].name) + "\" sheetId=\"" + n + "\" r:id=\"rId" +
              n + "\"" + (sheets[i].hidden ? " state=\"hidden\"" : "") + "/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "worksheet\" Target=\"worksheets/sheet" +
            n + ".xml\"/>";
    if (sheets[i].rows) {
      keep.push_back(add("xl/worksheets/sheet" + n + ".xml", sheet_xml(*sheets[i].rows)));
    }
  }
  keep.push_back(add(
      "xl/workbook.xml",
      R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)" +
          listed + "</sheets></workbook>"));
  keep.push_back(add(
      "xl/_rels/workbook.xml.rels",
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
          rels + "</Relationships>"));
  if (!styles_xml.empty()) keep.push_back(add("xl/styles.xml", styles_xml));
  // Writes the archive into the buffer source, reading the contents added above, which is why they
  // are deleted only after this.
  zip_close(z);
  for (auto* p : keep) delete p;
  std::string bytes;
  zip_source_open(out);
  // The position at the end of the source is the archive's size; the source is then rewound to
  // read from the start.
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  bytes.resize(static_cast<std::size_t>(size));
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// A workbook of one sheet named "Brugstaat".
inline std::string make_xlsx(const std::vector<TestRow>& rows, const std::string& styles_xml = "") {
  return make_workbook({TestSheet{"Brugstaat", rows}}, styles_xml);
}

}  // namespace tallvane::sheets::testing
