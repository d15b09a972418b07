// Makes the asset table of the embedded front end: walks a folder, rewrites each HTML page with the nonce
// placeholders, hashes every script file and every page's inline scripts (SHA-256, the policy's hash-source
// form), compresses each file as one Brotli stream with a 22-bit window, stores identical streams once, and
// writes a C++ source that defines the table. The output depends only on the folder's contents.
//
//   asset_table_gen --function <namespace::name> --output <file.cpp> <folder>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_rules.hpp"

namespace fs = std::filesystem;
using app_lib::config::kScriptNoncePlaceholder;
using app_lib::config::kStyleNoncePlaceholder;

namespace {

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// At `at` there is "<" + name, and the name ends there (a blank, "/", ">" or the end of the text follows).
bool tag_opens(std::string_view html, std::size_t at, std::string_view name) {
  if (!iequals_at(html, at + 1, name)) return false;
  std::size_t after = at + 1 + name.size();
  return after >= html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>';
}

struct StartTag {
  std::size_t end = std::string_view::npos;  // just past its ">"; npos when the tag never closes
  bool has_nonce = false;
  bool has_src = false;
};

// Reads the attributes of a start tag from `from` (just past its name), as an HTML tokenizer does.
StartTag read_start_tag(std::string_view html, std::size_t from) {
  StartTag tag;
  std::size_t i = from;
  while (i < html.size()) {
    while (i < html.size() && is_space(html[i])) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (html[i] == '/') {
      ++i;
      continue;
    }
    std::size_t name_start = i++;  // a leading "=" belongs to the name
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    std::string name;
    for (char c : html.substr(name_start, i - name_start)) name += lower(c);
    if (name == "nonce") tag.has_nonce = true;
    if (name == "src") tag.has_src = true;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        auto close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) break;
        i = close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return tag;
}

// Where the raw text of a script or style element ends: at its "</name", or at the end of the text.
std::size_t raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t i = html.find('<', from); i != std::string_view::npos; i = html.find('<', i + 1))
    if (i + 1 < html.size() && html[i + 1] == '/' && tag_opens(html.substr(i + 1), 0, name)) return i;
  return html.size();
}

// The HTML parser turns CR LF and lone CR into LF before a script's text exists, so browsers hash that.
std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Page {
  std::string html;                         // with the nonce placeholders
  std::vector<std::string> inline_scripts;  // non-empty, in page order, as the browser sees them
};

// Gives every script and style element without a nonce of its own the placeholder of its kind, and collects
// the text of each inline script (one without "src"). Comments are copied through untouched.
Page rewrite_page(std::string_view html) {
  Page page;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html.compare(i, 4, "<!--") == 0) {
      auto end = html.find("-->", i + 4);
      end = end == std::string_view::npos ? html.size() : end + 3;
      page.html.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    if (html[i] == '<') {
      std::string_view name = tag_opens(html, i, "script") ? "script" : tag_opens(html, i, "style") ? "style" : "";
      if (!name.empty()) {
        std::size_t after_name = i + 1 + name.size();
        StartTag tag = read_start_tag(html, after_name);
        if (tag.end == std::string_view::npos) {  // an unfinished tag: nothing to rewrite
          page.html.append(html.substr(i));
          break;
        }
        page.html.append(html.substr(i, after_name - i));
        if (!tag.has_nonce) {
          page.html += " nonce=\"";
          page.html += name == "script" ? kScriptNoncePlaceholder : kStyleNoncePlaceholder;
          page.html += '"';
        }
        page.html.append(html.substr(after_name, tag.end - after_name));
        std::size_t content_end = raw_text_end(html, tag.end, name);
        auto content = html.substr(tag.end, content_end - tag.end);
        page.html.append(content);
        if (name == "script" && !tag.has_src && !content.empty())
          page.inline_scripts.push_back(normalise_newlines(content));
        i = content_end;
        continue;
      }
    }
    page.html += html[i++];
  }
  return page;
}

// "'sha256-" + Base64 of the digest + "'".
std::string hash_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

// One stream through the streaming encoder: the one-shot call writes a smaller window for an empty input,
// and every stream must declare 22 bits.
std::string brotli_compress(std::string_view data) {
  std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> enc(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
  if (!enc || !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, 22))
    throw std::runtime_error("cannot set up the Brotli encoder");
  std::string out;
  std::size_t avail_in = data.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  while (!BrotliEncoderIsFinished(enc.get())) {
    std::size_t avail_out = 0;
    if (!BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, nullptr,
                                     nullptr))
      throw std::runtime_error("Brotli compression failed");
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliEncoderTakeOutput(enc.get(), &size);
    out.append(reinterpret_cast<const char*>(chunk), size);
  }
  return out;
}

// A C++ string literal; octal escapes never swallow the characters after them.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Entry {
  std::string path;        // "/" + the path below the folder
  std::size_t stream = 0;  // index into the distinct streams
  bool is_page = false;
  std::vector<std::string> page_hashes;
};

std::string generate(const fs::path& folder, std::string_view function) {
  if (!fs::is_directory(folder)) throw std::runtime_error(folder.string() + " is not a folder");
  std::vector<std::pair<std::string, fs::path>> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files.emplace_back("/" + fs::relative(it->path(), folder).generic_string(), it->path());
  std::sort(files.begin(), files.end());  // byte order, the order lookups search in

  std::vector<Entry> entries;
  std::vector<std::string> streams;
  std::map<std::string, std::size_t> stream_index;  // identical streams are stored once
  std::vector<std::string> global_hashes;
  for (const auto& [path, source] : files) {
    Entry e;
    e.path = path;
    std::string content = read_bytes(source);
    if (app_lib::config::is_script_path(path)) global_hashes.push_back(hash_source(content));
    if (app_lib::config::is_page_path(path)) {
      Page page = rewrite_page(content);
      e.is_page = true;
      for (const auto& script : page.inline_scripts) e.page_hashes.push_back(hash_source(script));
      content = std::move(page.html);
    }
    std::string stream = brotli_compress(content);
    auto [it, added] = stream_index.emplace(std::move(stream), streams.size());
    if (added) streams.push_back(it->first);
    e.stream = it->second;
    entries.push_back(std::move(e));
  }

  auto sep = function.rfind("::");
  std::string ns = sep == std::string_view::npos ? "" : std::string(function.substr(0, sep));
  std::string name(sep == std::string_view::npos ? function : function.substr(sep + 2));

  std::ostringstream o;
  o << "// Generated by asset_table_gen; do not edit.\n"
       "#include <cstdint>\n#include <span>\n\n#include \"config/assets.hpp\"\n\nnamespace {\n\n"
       "using ::app_lib::config::AssetFile;\nusing ::app_lib::config::CspHash;\n"
       "using ::app_lib::config::HashKind;\nusing ::app_lib::config::PageHashes;\n\n";
  for (std::size_t s = 0; s < streams.size(); ++s) {
    o << "constexpr std::uint8_t kStream" << s << "[" << streams[s].size() << "] = {";
    for (std::size_t b = 0; b < streams[s].size(); ++b) {
      if (b % 20 == 0) o << "\n   ";
      char buf[8];
      std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>(streams[s][b]));
      o << buf;
    }
    o << "\n};\n";
  }
  auto hash_array = [&](const std::string& array, const std::vector<std::string>& hashes) {
    o << "\nconstexpr CspHash " << array << "[] = {\n";
    for (const auto& h : hashes) o << "    {HashKind::Script, " << literal(h) << "},\n";
    o << "};\n";
  };
  auto hash_span = [](const std::string& array, const std::vector<std::string>& hashes) {
    return hashes.empty() ? std::string("std::span<const CspHash>()") : "std::span<const CspHash>(" + array + ")";
  };
  if (!global_hashes.empty()) hash_array("kGlobalHashes", global_hashes);
  std::vector<std::pair<std::string, std::string>> pages;  // path, span expression
  for (const auto& e : entries) {
    if (!e.is_page) continue;
    std::string array = "kPageHashes" + std::to_string(pages.size());
    if (!e.page_hashes.empty()) hash_array(array, e.page_hashes);
    pages.emplace_back(e.path, hash_span(array, e.page_hashes));
  }
  if (!entries.empty()) {
    o << "\nconstexpr AssetFile kFiles[] = {\n";
    for (const auto& e : entries)
      o << "    {" << literal(e.path) << ", std::span<const std::uint8_t>(kStream" << e.stream << ")},\n";
    o << "};\n";
  }
  if (!pages.empty()) {
    o << "\nconstexpr PageHashes kPages[] = {\n";
    for (const auto& [path, span] : pages) o << "    {" << literal(path) << ", " << span << "},\n";
    o << "};\n";
  }
  o << "\n}  // namespace\n\n";
  if (!ns.empty()) o << "namespace " << ns << " {\n\n";
  o << "::app_lib::config::AssetTable " << name << "();\n\n::app_lib::config::AssetTable " << name
    << "() {\n  return ::app_lib::config::AssetTable{"
    << (entries.empty() ? "std::span<const AssetFile>()" : "std::span<const AssetFile>(kFiles)") << ", "
    << hash_span("kGlobalHashes", global_hashes) << ", "
    << (pages.empty() ? "std::span<const PageHashes>()" : "std::span<const PageHashes>(kPages)") << "};\n}\n";
  if (!ns.empty()) o << "\n}  // namespace " << ns << "\n";
  return o.str();
}

// Written beside the target and renamed, so a failed run leaves no half file behind.
void write_file(const fs::path& target, const std::string& text) {
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, target);
}

}  // namespace

int main(int argc, char** argv) {
  std::string function, output, folder;
  bool usage_error = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--function" && i + 1 < argc) function = argv[++i];
    else if (arg == "--output" && i + 1 < argc) output = argv[++i];
    else if (folder.empty() && !arg.starts_with("--")) folder = arg;
    else usage_error = true;
  }
  if (usage_error || function.empty() || output.empty() || folder.empty()) {
    std::fprintf(stderr, "usage: asset_table_gen --function <namespace::name> --output <file.cpp> <folder>\n");
    return 2;
  }
  try {
    write_file(output, generate(folder, function));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asset_table_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
