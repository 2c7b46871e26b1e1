// The page server's side of the shell: finding a file for a request path and
// the content security policy it is served with.
#include <sstream>

#include "app/shell/shell.h"
#include "core/log.h"
#include "core/unicode.h"

namespace shell {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Splits the stored policy into directives, adds the script hashes and joins it again. With one
// hash H, "default-src 'none';" becomes "default-src 'none'; script-src 'self' H". Without hashes
// only spacing and empty parts change.
std::string served_policy(std::string_view stored, const std::vector<std::string>& script_hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  // start equals the size for an empty text or after a final semicolon; that gives an empty part,
  // which is skipped, and the next step ends the loop.
  while (start <= stored.size()) {
    std::size_t end = stored.find(';', start);
    if (end == std::string_view::npos) end = stored.size();
    std::string_view part = core::unicode::trim(stored.substr(start, end - start));
    if (!part.empty()) {
      std::istringstream words{std::string(part)};
      Directive directive;
      words >> directive.name;
      for (std::string source; words >> source;) directive.sources.push_back(source);
      directives.push_back(std::move(directive));
    }
    start = end + 1;
  }
  if (!script_hashes.empty()) {
    Directive* script = nullptr;
    for (Directive& directive : directives) {
      if (directive.name == "script-src") script = &directive;
    }
    if (!script) {
      directives.push_back({"script-src", {}});
      // Taken after the push, which may move the elements; directives must not grow while script
      // is in use.
      script = &directives.back();
    }
    bool has_self = false;
    for (const std::string& source : script->sources) has_self = has_self || source == "'self'";
    // Once script-src exists, default-src no longer governs scripts, so the page's own script
    // files need 'self' here.
    if (!has_self) script->sources.push_back("'self'");
    for (const std::string& hash : script_hashes) script->sources.push_back(hash);
  }
  std::string policy;
  for (const Directive& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const std::string& source : directive.sources) policy += " " + source;
  }
  return policy;
}

// "/about" tries about, about.html, about/index.html and then index.html, so an unknown path gets
// the main page and none is returned only if that is missing too. The result carries the key that
// matched, not the path requested.
std::optional<ServedFile> find_asset(const Config& config, std::string_view request_path) {
  std::string path(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (i > 0) core::log::debug(kLogTarget, "asset {} not found, trying {}", candidates[i - 1], candidates[i]);
    std::string key = "/" + candidates[i];
    if (auto body = config.asset(key)) return ServedFile{key, std::move(*body)};
  }
  return std::nullopt;
}

// Matching is case-sensitive. "/app.mjs" does not end in ".js", hence its own row.
std::string mime_type(std::string_view path) {
  struct Type {
    std::string_view suffix, mime;
  } types[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},         {".woff2", "font/woff2"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},    {".json", "application/json"},
  };
  for (const Type& type : types) {
    if (ends_with(path, type.suffix)) return std::string(type.mime);
  }
  return "application/octet-stream";
}

}  // namespace shell
