#include "support/tdlib_reference.h"

#include <dlfcn.h>
#include <glob.h>

#include <cstdlib>
#include <vector>

#include "base/json.h"

namespace testsupport {
namespace {

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  if (const char* p = std::getenv("TDJSON_PATH"); p && *p) out.push_back(p);
  std::vector<std::string> roots = {"/opt/tdlib"};
  if (const char* home = std::getenv("HOME"); home && *home) roots.insert(roots.begin(), std::string(home) + "/.cache/tdlib");
  for (const auto& root : roots) {
    glob_t g{};
    std::string pattern = root + "/node_modules/@prebuilt-tdlib/linux-*-glibc/libtdjson.so";
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  return out;
}

}  // namespace

std::unique_ptr<TDLibReference> TDLibReference::load() {
  for (const auto& path : candidates()) {
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) continue;
    auto fn = reinterpret_cast<const char* (*)(const char*)>(::dlsym(h, "td_execute"));
    if (!fn) {
      ::dlclose(h);
      continue;
    }
    std::unique_ptr<TDLibReference> r(new TDLibReference());
    r->handle_ = h;
    r->execute_ = fn;
    r->path_ = path;
    fn(R"({"@type":"setLogVerbosityLevel","new_verbosity_level":0})");
    return r;
  }
  return nullptr;
}

// The library stays loaded: its threads and static state outlive us.
TDLibReference::~TDLibReference() = default;

ParsedHTML TDLibReference::parseHTML(std::string_view html) const {
  base::Json q = {{"@type", "parseTextEntities"}, {"text", std::string(html)},
                  {"parse_mode", {{"@type", "textParseModeHTML"}}}};
  ParsedHTML r;
  const char* answer = execute_(base::dumpJSON(q).c_str());
  auto j = base::parseJSON(answer ? answer : "");
  if (!j) {
    r.error = "no answer from td_execute";
    return r;
  }
  if (base::toString(base::member(*j, "@type")) == "error") {
    std::string m = base::toString(base::member(*j, "message"));
    constexpr std::string_view kPrefix = "Can't parse entities: ";
    r.error = m.starts_with(kPrefix) ? m.substr(kPrefix.size()) : m;
    if (r.error.empty()) r.error = "refused";
    return r;
  }
  r.text = base::toString(base::member(*j, "text"));
  return r;
}

}  // namespace testsupport
