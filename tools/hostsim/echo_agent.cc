#include "echo_agent.h"

#include <filesystem>

#include "transcript.h"

namespace hostsim {
namespace {

using base::Json;
using base::member;
using base::toString;

// The base names of the files listed in the perception's "media_files".
std::vector<std::string> downloadedFiles(const Json& perception) {
  std::vector<std::string> out;
  const Json& files = member(perception, "media_files");
  if (!files.is_array()) return out;
  for (const auto& f : files) {
    std::string path = toString(member(f, "path"));
    if (!path.empty()) out.push_back(std::filesystem::path(path).filename().string());
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

std::string replyChain(const Json& perception, std::string_view mainChainID) {
  std::string hinted = toString(member(member(perception, "routing_hint"), "target_chain_id"));
  return hinted.empty() ? std::string(mainChainID) : hinted;
}

Json echoTransmission(const Json& perception, std::string_view chainID) {
  std::string text = toString(member(perception, "text"));
  if (text.empty()) text = "[" + toString(member(perception, "type")) + "]";
  std::string body = "**echo:** " + text;
  if (auto files = downloadedFiles(perception); !files.empty()) body += "\n_received: " + joined(files) + "_";

  Json target = {{"platform", "telegram"}, {"platform_chat_id", toString(member(perception, "chat_id"))}};
  if (std::string user = toString(member(perception, "user_id")); !user.empty()) target["platform_user_id"] = user;
  Json message = {{"parts", Json::array({{{"type", "text"}, {"text", body}, {"format", "markdown"}}})},
                  {"metadata", {{"source_chain_id", std::string(chainID)}}}};
  return {{"target", target}, {"message", message}};
}

std::string describePerception(const Json& perception) {
  std::string out = "perception " + toString(member(perception, "type"));
  std::string user = toString(member(perception, "username"));
  std::string name = toString(member(perception, "user_name"));
  if (!user.empty()) {
    out += " from @" + user;
  } else if (!name.empty()) {
    out += " from " + name;
  }
  out += " in chat " + toString(member(perception, "chat_id"));
  if (std::string text = toString(member(perception, "text")); !text.empty()) {
    out += ": " + base::quoteQ(oneLine(text, 60));
  }
  const Json& parts = member(member(perception, "content"), "parts");
  if (parts.is_array()) {
    std::vector<std::string> types;
    for (const auto& p : parts) types.push_back(toString(member(p, "type")));
    out += " · parts: " + joined(types);
  }
  if (auto files = downloadedFiles(perception); !files.empty()) out += " · downloaded: " + joined(files);
  if (std::string hint = toString(member(member(perception, "routing_hint"), "target_chain_id")); !hint.empty()) {
    out += " · chain hint " + hint.substr(0, 8);
  }
  return out;
}

std::string describeTransmission(const Json& params) {
  const Json& message = member(params, "message");
  std::string out = "transmission.send to chat " + toString(member(member(params, "target"), "platform_chat_id"));
  std::string chain = toString(member(member(message, "metadata"), "source_chain_id"));
  if (!chain.empty()) out += " from chain " + chain.substr(0, 8);
  const Json& parts = member(message, "parts");
  if (parts.is_array()) {
    for (const auto& p : parts) {
      std::string type = toString(member(p, "type"));
      out += type == "text" ? ": " + base::quoteQ(oneLine(toString(member(p, "text")), 60)) : " [" + type + "]";
    }
  }
  return out;
}

}  // namespace hostsim
