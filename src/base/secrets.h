// Secrets that must never leave the process in clear text (the bot token,
// proxy passwords), and their redaction.
//
// redactSecrets() replaces each secret, in every form in which servers,
// proxies and hosts echo it, by "<redacted>". The process registry holds the
// secrets currently in use; redactRegistered() applies them, and every text
// that leaves the plugin (log lines, chat texts, toasts, answers to the host)
// passes through it.
//
// Thread-safety: the registry is safe from any thread. Registering is rare
// (configuration loads); redaction copies nothing under a lock when no secret
// is registered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Replaces every occurrence of each non-empty secret by "<redacted>": the
// secret as given and percent-encoded (either hex case), and for a bot
// token ("<bot id>:<secret>") also its secret part on its own (when at least
// 8 bytes), which catches the token echoed with its colon escaped in any way.
std::string redactSecrets(std::string text, const std::vector<std::string>& secrets);

// Adds `secret` to the process registry (empty: ignored; a duplicate is kept
// once). The registry keeps at most a few dozen secrets; the oldest go first.
void registerSecret(const std::string& secret);

// `text` with every registered secret redacted.
std::string redactRegistered(std::string text);

// True when `text` holds a registered secret in any of its forms.
bool holdsRegisteredSecret(std::string_view text);

}  // namespace base
