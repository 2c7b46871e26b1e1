// Build step: compresses every file of the built front end (dist/) with Brotli
// into a C++ table with the hash sources of its scripts, and decodes the 32x32
// window icon into raw RGBA rows.
//
//   quorvane-assets-gen --dist DIR --icon PNG --assets-out FILE --icon-out FILE
//
// Without DIR/index.html a small page that says the front end was not built is
// embedded instead, so the program still builds and starts.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Quorvane</title></head>\n"
    "<body style=\"font-family: sans-serif\"><p>The Quorvane front end was not built. "
    "Run scripts/build-ui.sh, then rebuild.</p></body></html>\n";

struct Hash {
  bool style = false;
  std::string text;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "quorvane-assets-gen: " << message << "\n";
  std::exit(1);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::string temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + temporary);
    out << text;
    if (!out.flush()) fail("cannot write " + temporary);
  }
  fs::rename(temporary, path);
}

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    unsigned value = data[i] << 16;
    if (i + 1 < size) value |= data[i + 1] << 8;
    if (i + 2 < size) value |= data[i + 2];
    out += kAlphabet[(value >> 18) & 63];
    out += kAlphabet[(value >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(value >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[value & 63] : '=';
  }
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::string compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Hashes of the inline <script> and <style> elements of a page.
std::vector<Hash> inline_hashes(const std::string& html) {
  std::vector<Hash> hashes;
  std::string folded = lower(html);
  for (const char* tag : {"script", "style"}) {
    std::string open = std::string("<") + tag;
    std::string close = std::string("</") + tag;
    for (std::size_t at = folded.find(open); at != std::string::npos; at = folded.find(open, at + 1)) {
      char after = at + open.size() < folded.size() ? folded[at + open.size()] : '>';
      if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r' && after != '/') continue;
      std::size_t tag_end = folded.find('>', at);
      if (tag_end == std::string::npos) break;
      std::string attributes = folded.substr(at + open.size(), tag_end - at - open.size());
      std::size_t body_end = folded.find(close, tag_end);
      if (body_end == std::string::npos) break;
      bool external = std::string(tag) == "script" && attributes.find("src=") != std::string::npos;
      std::string body = html.substr(tag_end + 1, body_end - tag_end - 1);
      if (!external && !body.empty()) hashes.push_back({std::string(tag) == "style", sha256_source(body)});
    }
  }
  return hashes;
}

std::string c_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void append_bytes(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    out += "0x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
    out += (i % 24 == 23) ? ",\n" : ",";
  }
}

std::string hash_list(const std::vector<Hash>& hashes) {
  std::string out;
  for (const Hash& hash : hashes) {
    out += std::string("{HashKind::") + (hash.style ? "Style" : "Script") + ", " + c_string(hash.text) + "}, ";
  }
  return out;
}

std::string assets_source(const fs::path& dist) {
  std::map<std::string, std::string> files;  // request path -> bytes, sorted
  if (fs::is_regular_file(dist / "index.html")) {
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
      if (!item.is_regular_file()) continue;
      files["/" + fs::relative(item.path(), dist).generic_string()] = read_bytes(item.path());
    }
  } else {
    std::cerr << "quorvane-assets-gen: " << (dist / "index.html").string()
              << " is missing; embedding a placeholder page (run scripts/build-ui.sh)\n";
    files["/index.html"] = kFallbackPage;
  }

  std::vector<Hash> global;
  std::map<std::string, std::vector<Hash>> pages;
  for (const auto& [path, bytes] : files) {
    if (path.ends_with(".js") || path.ends_with(".mjs")) global.push_back({false, sha256_source(bytes)});
    if (path.ends_with(".html")) pages[path] = inline_hashes(bytes);
  }

  std::string out =
      "// Generated by quorvane-assets-gen from the front end's build output; do not edit.\n"
      "#include \"app/context/assets.h\"\n\nnamespace assets {\nnamespace {\n\n";
  std::size_t index = 0;
  for (const auto& [path, bytes] : files) {
    out += "// " + path + ": " + std::to_string(bytes.size()) + " bytes\n";
    out += "const unsigned char kFile" + std::to_string(index++) + "[] = {\n";
    append_bytes(out, compress(bytes));
    out += "};\n\n";
  }
  out += "const Entry kEntries[] = {\n";
  index = 0;
  for (const auto& [path, bytes] : files) {
    std::string name = "kFile" + std::to_string(index++);
    out += "    {" + c_string(path) + ", " + name + ", sizeof " + name + "},\n";
  }
  out += "};\n\n";
  if (!global.empty()) out += "const HashSource kGlobalHashes[] = {" + hash_list(global) + "};\n";
  index = 0;
  for (const auto& [page, hashes] : pages) {
    if (!hashes.empty()) {
      out += "const HashSource kPageHashes" + std::to_string(index) + "[] = {" + hash_list(hashes) + "};\n";
    }
    ++index;
  }
  out += "const PageHashes kPages[] = {\n";
  index = 0;
  for (const auto& [page, hashes] : pages) {
    std::string list = hashes.empty() ? "{}" : "kPageHashes" + std::to_string(index);
    out += "    {" + c_string(page) + ", " + list + "},\n";
    ++index;
  }
  out += "};\n\n";
  out += std::string("const Table kTable{kEntries, ") + (global.empty() ? "{}" : "kGlobalHashes") + ", kPages};\n\n";
  out += "}  // namespace\n\nconst Table& embedded_table() { return kTable; }\n\n}  // namespace assets\n";
  return out;
}

std::string icon_source(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pixbuf) fail("cannot decode " + png.string() + ": " + (error ? error->message : "unknown error"));
  if (gdk_pixbuf_get_width(pixbuf) != 32 || gdk_pixbuf_get_height(pixbuf) != 32 ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    fail(png.string() + " must be a 32x32 image with 8 bits per channel");
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  std::string rows;
  for (int y = 0; y < 32; ++y) rows.append(reinterpret_cast<const char*>(pixels + y * stride), 32 * 4);
  g_object_unref(rgba);
  g_object_unref(pixbuf);
  std::string out =
      "// Generated by quorvane-assets-gen from icons/32x32.png; do not edit.\n"
      "#include \"app/context/context.h\"\n\nnamespace lib {\n\n"
      "// 32x32 RGBA, rows from the top.\nconst unsigned char kWindowIconRgba[4096] = {\n";
  append_bytes(out, rows);
  out += "};\n\n}  // namespace lib\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  for (const char* required : {"--dist", "--icon", "--assets-out", "--icon-out"}) {
    if (!options.count(required)) fail(std::string("missing ") + required);
  }
  write_text(options["--assets-out"], assets_source(options["--dist"]));
  write_text(options["--icon-out"], icon_source(options["--icon"]));
  return 0;
}
