#include "base/secrets.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

namespace base {
namespace {

// `s` with every byte but RFC 3986's unreserved characters percent-encoded,
// in upper- or lower-case hex.
std::string percentEncoded(std::string_view s, bool lowerHex) {
  const char* hex = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The forms in which a secret comes back from servers and proxies: as given
// and percent-encoded; for a bot token ("<bot id>:<secret>") also the secret
// part on its own, which covers the forms that escape the colon in other
// ways ("\u003a" in JSON text). A secret part shorter than kMinSecretPart is
// not redacted on its own.
std::vector<std::string> secretForms(const std::string& secret) {
  constexpr size_t kMinSecretPart = 8;
  std::vector<std::string> forms;
  auto add = [&](std::string_view s) {
    for (std::string f : {std::string(s), percentEncoded(s, false), percentEncoded(s, true)}) {
      if (std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
    }
  };
  add(secret);
  if (size_t colon = secret.find(':'); colon != std::string::npos && secret.size() - colon - 1 >= kMinSecretPart) {
    add(std::string_view(secret).substr(colon + 1));
  }
  return forms;
}

constexpr size_t kMaxRegistered = 32;

struct Registry {
  std::mutex mu;  // guards secrets and forms
  std::vector<std::string> secrets;
  // Every form of every secret; replaced whole, read without the lock.
  std::shared_ptr<const std::vector<std::string>> forms = std::make_shared<std::vector<std::string>>();
  std::atomic<bool> any{false};
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: detached tasks log late
  return *r;
}

std::shared_ptr<const std::vector<std::string>> currentForms() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  return r.forms;
}

std::string replaceForms(std::string text, const std::vector<std::string>& forms) {
  static const std::string kMark = "<redacted>";
  for (const auto& s : forms) {
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + kMark.size())) {
      text.replace(pos, s.size(), kMark);
    }
  }
  return text;
}

}  // namespace

std::string redactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    text = replaceForms(std::move(text), secretForms(secret));
  }
  return text;
}

void registerSecret(const std::string& secret) {
  if (secret.empty()) return;
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  if (std::find(r.secrets.begin(), r.secrets.end(), secret) != r.secrets.end()) return;
  r.secrets.push_back(secret);
  if (r.secrets.size() > kMaxRegistered) r.secrets.erase(r.secrets.begin());
  auto forms = std::make_shared<std::vector<std::string>>();
  for (const auto& s : r.secrets) {
    for (auto& f : secretForms(s)) forms->push_back(std::move(f));
  }
  // Longest first, so that a form inside a longer one never splits it.
  std::sort(forms->begin(), forms->end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  r.forms = std::move(forms);
  r.any.store(true, std::memory_order_release);
}

std::string redactRegistered(std::string text) {
  if (!registry().any.load(std::memory_order_acquire)) return text;
  return replaceForms(std::move(text), *currentForms());
}

bool holdsRegisteredSecret(std::string_view text) {
  if (!registry().any.load(std::memory_order_acquire)) return false;
  auto forms = currentForms();
  return std::any_of(forms->begin(), forms->end(),
                     [&](const std::string& f) { return text.find(f) != std::string_view::npos; });
}

}  // namespace base
